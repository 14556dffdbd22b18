# The Debian package (CPack): scripts/package.sh builds it into build/.
# What goes where is described in packaging/GUIDE.md.
# Packaging installs only what it names, without building every target first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
install(TARGETS CourioSvc RUNTIME DESTINATION bin)
if(TARGET courio-settings)
  install(TARGETS courio-settings RUNTIME DESTINATION bin)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/HTTP/ DESTINATION share/courio/HTTP)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/CourioService.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/GUIDE.md DESTINATION share/doc/courio-svc)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/Plinth.reg.sample DESTINATION share/doc/courio-svc
        RENAME Plinth.reg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME courio-svc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Courio Plinth Integration <support@courio.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Courio Plinth Integration service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Records point-of-sale changes as events and exchanges them with the Courio cloud.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)  # the build keeps its debug information; the package does not
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, passwd, libsqliteodbc | tdsodbc")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
