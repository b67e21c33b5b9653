# What `cmake --install` puts into the prefix, and the Debian package CPack makes of it:
#   bin/dvrecv                              the mail client users start
#   <programdir>/smtprv.exe, winsock.dll    the server and its WinSock library (libexec/dorvane)
#   lib/systemd/system/dorvane-smtp.*       the units from contrib/systemd/, when the tree has them
#   share/man/man1/dvrecv.1.gz              the manual page
#   share/doc/dorvane-smtp/README.md
# Nothing installed points into the build tree: the programs carry no RUNPATH (none of them links a
# shared library of ours; the server loads winsock.dll by its full path), and dvrecv finds the program
# folder from its own location.

set(SMTPRV_PACKAGE_NAME dorvane-smtp)

install(TARGETS dvrecv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS smtprv.exe RUNTIME DESTINATION ${SMTPRV_INSTALL_PROGRAMDIR})
install(TARGETS winsock LIBRARY DESTINATION ${SMTPRV_INSTALL_PROGRAMDIR})

# The units name the installed dvrecv, so @CMAKE_INSTALL_FULL_BINDIR@ and the like in them are filled in.
file(GLOB SMTPRV_SYSTEMD_UNITS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/contrib/systemd/*.service ${CMAKE_SOURCE_DIR}/contrib/systemd/*.socket)
foreach(unit ${SMTPRV_SYSTEMD_UNITS})
  get_filename_component(name ${unit} NAME)
  configure_file(${unit} ${CMAKE_BINARY_DIR}/systemd/${name} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/${name} DESTINATION lib/systemd/system)
endforeach()

# The manual page, compressed as Debian keeps them (-n: no name or time stamp, so the file is the same
# in every build).
find_program(SMTPRV_GZIP gzip REQUIRED)
set(_man_page ${CMAKE_SOURCE_DIR}/man/dvrecv.1)
set(_man_gz ${CMAKE_BINARY_DIR}/man/dvrecv.1.gz)
add_custom_command(OUTPUT ${_man_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${SMTPRV_GZIP} -9 -n -c ${_man_page} > ${_man_gz}
    DEPENDS ${_man_page}
    COMMENT "Compressing the manual page dvrecv.1")
# Built with the programs, so that `cmake --build --target dvrecv` leaves a tree ready to install.
add_custom_target(man_pages ALL DEPENDS ${_man_gz})
add_dependencies(dvrecv man_pages)
install(FILES ${_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${SMTPRV_PACKAGE_NAME})

# The Debian package (cpack -G DEB): dorvane-smtp_<version>_<arch>.deb, its library dependencies found
# by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME ${SMTPRV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Dorvane")
set(CPACK_PACKAGE_CONTACT "Dorvane SMTP maintainers <smtp@dorvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small SMTP receive server storing mail in a Maildir")
set(CPACK_PACKAGE_DESCRIPTION
    "dvrecv starts the Dorvane SMTP receive server smtprv.exe, which accepts mail on the mail host's\n\
SMTP port, and stores every message the server accepts in a Maildir. It runs as any user (port 25 is\n\
then mapped to 2525), or as a system service started by socket activation.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd is told of the units when the package comes and goes; the service is stopped before removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/cmake/debian/postinst ${CMAKE_SOURCE_DIR}/cmake/debian/prerm
    ${CMAKE_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package lives in its own folder of the build tree, not among the build's files.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# cpack installs from the tree as it is; building `all` first (tests and benchmarks) is not its job.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
