#pragma once
// `CourioSvc status`: the status summary of the service of a home folder, as
// plain text on stdout. The live state comes from the running service over
// its local socket (GET service/Status); when nothing answers there, the
// summary says so and shows what the store holds (queues, rejected events,
// the workers' saved progress). Run as root, it reads the store as the
// store's owner, so no file it creates ends up owned by root.

#include <string>

namespace courio {

// Returns the exit status: 0 when a summary was printed, 1 when the home
// folder has no store.
int RunStatusCommand(const std::string& home);

}  // namespace courio
