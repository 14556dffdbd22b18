/*
 * Builds each POS statement text once, in a function-local static, from two guarded number-reading
 * expressions and two shared builders, and hands out references to the kept text. The "%%", "%s"
 * and "%d" stay in the text for the database manager's *Fmt operations to fill.
 */
#include "trackers/InvoiceChangeStatements.hpp"

namespace courio {

// Example: if "TRANSTYPE=" starts at position 5, it fills positions 5 to 14, the quote is at 15,
// and the character read is at 16, which is 5 + 11.
std::string AuditTransTypeExpression() {
  // NULLIF: without "TRANSTYPE=" the start is NULL, so is the character.
  const std::string character = "SUBSTRING( Data, NULLIF( PATINDEX( '%%TRANSTYPE=%%', Data ), 0 ) + 11, 1 )";
  // PATINDEX of '[0-9]' against that one character is 1 only for a digit. Any other character, or
  // NULL, falls through the CASE to NULL, so CAST never sees a non-digit.
  return "CASE WHEN PATINDEX( '[0-9]', " + character + " COLLATE Latin1_General_BIN2 ) = 1 THEN CAST( " + character +
         " AS INT ) END";
}

std::string OverringInvoiceExpression() {
  // The length never goes below 0, whatever the line holds.
  const std::string position = "PATINDEX( '%%O/R%%', ACTIVITY )";
  // Example: in "Invoice 123 O/R" the number starts at 9 and "O/R" at 13, so 13 - 10 = 3
  // characters are taken, giving "123". With "O/R" at 10 or earlier the text is empty, and LEN 0
  // makes the CASE below give NULL.
  const std::string number = "LTRIM( RTRIM( SUBSTRING( ACTIVITY, 9, CASE WHEN " + position + " > 10 THEN " + position +
                             " - 10 ELSE 0 END ) ) )";
  // Only digits, and few enough (or small enough) for an INT.
  return "CASE WHEN PATINDEX( '%%[^0-9]%%', " + number + " COLLATE Latin1_General_BIN2 ) = 0 AND ( LEN( " + number +
         " ) BETWEEN 1 AND 9 OR ( LEN( " + number + " ) = 10 AND " + number + " <= '2147483647' ) ) THEN CAST( " +
         number + " AS INT ) END";
}

namespace {

// The shared FROM and WHERE of both transition statements. The invoice's current TransType number
// is appended directly after it.
const char* const kAuditJoin =
    " FROM InvoicesAudit JOIN INVOICES ON INVOICES.INVOICENUM = InvoicesAudit.InvoiceNum WHERE INVOICES.TRANSTYPE = ";

// Example: CollectToDelivery passes 3 and 2. It takes invoices that are TransType 3 now but whose
// audit row kept 2.
TTransitionStatements Transition(const std::string& columns, int currentType, int auditType) {
  const std::string where = kAuditJoin + std::to_string(currentType) + " AND " + AuditTransTypeExpression() + " = " +
                            std::to_string(auditType) + " AND InvoicesAudit.TimeStamp >= %s";
  return {"SELECT " + columns + where + " ORDER BY InvoicesAudit.TimeStamp"};
}

std::string Overring(const std::string& columns, const std::string& tail) {
  // The join goes through the guarded expression, so a line without a readable number joins no
  // invoice and is neither counted nor detailed.
  return "SELECT " + columns + " FROM ACTIVITY JOIN INVOICES ON INVOICES.INVOICENUM = " + OverringInvoiceExpression() +
         " WHERE ACTIVITYID > %d AND ACTCODE = 'EX040' AND ACTIVITY LIKE 'Invoice%%O/R%%' AND ACTIVITY NOT LIKE "
         "'%%cancel%%' AND INVOICES.TRANSTYPE = 3 AND INVOICES.STATUS > 0" +
         tail;
}

}  // namespace

// A function-local static is built on the first call only, and the language makes that
// initialisation thread-safe.
const TTransitionStatements& CollectToDeliveryStatements() {
  static const TTransitionStatements statements = Transition(
      "INVOICES.InvoiceNum, INVOICES.AfterDisc, INVOICES.Date, INVOICES.CustLink, InvoicesAudit.TimeStamp", 3, 2);
  return statements;
}

const TTransitionStatements& DeliveryToCollectStatements() {
  static const TTransitionStatements statements = Transition("INVOICES.InvoiceNum, InvoicesAudit.Timestamp", 2, 3);
  return statements;
}

const std::string& OverringCountStatement() {
  static const std::string statement = Overring("COUNT(1) AS InvoiceCount", "");
  return statement;
}

// Count and detail share Overring, so both select the same rows. Only the columns and the ordering
// differ.
const std::string& OverringDetailStatement() {
  static const std::string statement =
      Overring("INVOICES.INVOICENUM, ACTIVITY.DATE, ACTIVITY.ACTIVITYID", " ORDER BY ACTIVITYID");
  return statement;
}

}  // namespace courio
