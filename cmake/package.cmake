# The installed form and the Debian package.
#
# `cmake --install` puts pelrin and pelrin-oauth2 (which pelrin runs from its
# own directory for an OAuth 2.0 account) in bin/ and pelrin-sendmail in
# sbin/, their manuals pelrin(1), pelrin-oauth2(1) and pelrin-sendmail(8) in
# share/man/ (compressed as
# Debian policy 12.1 wants: gzip -9n, so the archive holds no time stamp or
# file name) and the example configuration, the copyright notice and the
# changelog in share/doc/pelrin/: the component "pelrin". The component
# "mta" holds the machine's sendmail, links to pelrin-sendmail:
# sbin/sendmail, lib/sendmail (Debian policy 11.6) and the manual's name
# sendmail(8), with its own copyright and changelog in share/doc/pelrin-mta/.
# `cpack -G DEB` makes one package of each from the same rules, with the
# prefix /usr: pelrin_<version>_<arch>.deb, the programs stripped and the
# dependencies computed from the binaries by dpkg-shlibdeps (dpkg-dev); and
# pelrin-mta_<version>_all.deb, which depends on it and stands in for a
# mail-transport-agent, as Debian's other sendmail replacements do. No
# /etc/pelrin.ini is shipped: the account is the administrator's to write.

include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME pelrin)

set(debian_dir "${PROJECT_SOURCE_DIR}/cmake/debian")

# The package is the project's own (a native package), so its Debian
# changelog is changelog.gz; its newest entry must name this version.
file(STRINGS "${debian_dir}/changelog" changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^pelrin \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog begins with \"${changelog_head}\": "
                      "add an entry for version ${PROJECT_VERSION} at its top")
endif()

# The machine-readable copyright file (DEP-5) carries the notice and the
# terms of LICENSE, taken from that file so the two can't differ: the terms
# as the License field's text, each line indented by one space and each
# empty line written " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
if(NOT licence MATCHES "\nCopyright \\(c\\) ([^\n]+)\n")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDER\"")
endif()
set(PELRIN_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission is hereby granted" terms_at)
if(terms_at EQUAL -1)
  message(FATAL_ERROR "LICENSE has no paragraph \"Permission is hereby granted ...\"")
endif()
string(SUBSTRING "${licence}" ${terms_at} -1 terms)
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " PELRIN_LICENCE_TERMS " ${terms}")
configure_file("${debian_dir}/copyright.in" "${CMAKE_BINARY_DIR}/doc/copyright" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")

# Compressed copies of the manual and the changelog, remade when their
# sources change. The program depends on them, so building `pelrin` alone
# (as the README does) leaves everything `cmake --install` needs.
set(compressed)
foreach(source "${PROJECT_SOURCE_DIR}/doc/pelrin.1" "${PROJECT_SOURCE_DIR}/doc/pelrin-sendmail.8"
               "${PROJECT_SOURCE_DIR}/doc/pelrin-oauth2.1"
               "${debian_dir}/changelog")
  get_filename_component(name "${source}" NAME)
  set(output "${CMAKE_BINARY_DIR}/doc/${name}.gz")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/doc"
    COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${CMAKE_BINARY_DIR}/doc/${name}"
    COMMAND gzip -9nf "${CMAKE_BINARY_DIR}/doc/${name}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND compressed "${output}")
endforeach()
add_custom_target(pelrin_docs ALL DEPENDS ${compressed})
add_dependencies(pelrin pelrin_docs)
add_dependencies(pelrin-sendmail pelrin_docs)
# pelrin runs the pelrin-oauth2 beside it: building pelrin builds both.
add_dependencies(pelrin pelrin-oauth2)

install(TARGETS pelrin pelrin-oauth2 RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS pelrin-sendmail RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
# A stripped program (`cmake --install --strip`, and the package) loses its
# .comment section too, the compilers' version strings, as dh_strip does.
# The .note sections stay: they carry the CET marks and the build ID.
foreach(program "${CMAKE_INSTALL_BINDIR}/pelrin" "${CMAKE_INSTALL_BINDIR}/pelrin-oauth2"
                "${CMAKE_INSTALL_SBINDIR}/pelrin-sendmail")
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${program}\"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endforeach()
install(FILES "${CMAKE_BINARY_DIR}/doc/pelrin.1.gz" "${CMAKE_BINARY_DIR}/doc/pelrin-oauth2.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CMAKE_BINARY_DIR}/doc/pelrin-sendmail.8.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${PROJECT_SOURCE_DIR}/doc/pelrin.ini" DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
install(FILES "${CMAKE_BINARY_DIR}/doc/copyright" "${CMAKE_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The machine's sendmail: relative links, made in the build tree and
# installed as they are.
set(links "${CMAKE_BINARY_DIR}/mta-links")
file(MAKE_DIRECTORY "${links}")
file(CREATE_LINK pelrin-sendmail "${links}/sendmail" SYMBOLIC)
file(CREATE_LINK ../sbin/sendmail "${links}/lib-sendmail" SYMBOLIC)
file(CREATE_LINK pelrin-sendmail.8.gz "${links}/sendmail.8.gz" SYMBOLIC)
install(FILES "${links}/sendmail" DESTINATION "${CMAKE_INSTALL_SBINDIR}" COMPONENT mta)
install(FILES "${links}/lib-sendmail" DESTINATION lib RENAME sendmail
        COMPONENT mta)
install(FILES "${links}/sendmail.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT mta)
install(FILES "${CMAKE_BINARY_DIR}/doc/copyright" "${CMAKE_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/pelrin-mta" COMPONENT mta)

set(CPACK_PACKAGE_NAME pelrin)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The pelrin developers")
set(CPACK_PACKAGE_CONTACT "pelrin maintainers <maintainers@users.noreply.c-seed-a1b27eac.example>")
# Each package's description begins with its own summary line, so CPack's
# one summary for all is left at its default, which it never prepends.
set(pelrin_summary "command-line mail sender for scripts and cron jobs")
set(CPACK_PACKAGE_DESCRIPTION
    "pelrin sends one e-mail message per run: a plain-text body, an optional
subject and at most one attached file, to one or more recipients, through
one SMTP server whose account is read from pelrin.ini. It asks nothing,
verifies every TLS certificate, never shows the password (not even in its
SMTP trace), and ends with a clear log line and a non-zero exit status on
any failure. For Microsoft 365 and Gmail it gets, caches and renews its own
OAuth 2.0 tokens through pelrin-oauth2.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL pelrin mta)
set(CPACK_DEBIAN_PELRIN_PACKAGE_NAME pelrin)
set(CPACK_DEBIAN_MTA_PACKAGE_NAME pelrin-mta)
set(CPACK_COMPONENT_PELRIN_DESCRIPTION "${pelrin_summary}
${CPACK_PACKAGE_DESCRIPTION}
.
pelrin-sendmail takes the machine's own mail (cron, mailx, PHP's mail(),
the daemons) through sendmail's command line and sends it through the same
account.")
set(CPACK_COMPONENT_MTA_DESCRIPTION
    "pelrin-sendmail as the machine's sendmail
Links /usr/sbin/sendmail and /usr/lib/sendmail to pelrin-sendmail, so that
cron, mailx, PHP's mail(), unattended-upgrades and every daemon that hands
its mail to sendmail send it through the SMTP account in pelrin.ini. It
queues nothing: a message is sent at once, or its sender is told to try
again and a copy is kept in dead.letter.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PELRIN_PACKAGE_SHLIBDEPS ON)
# Without the system's trusted roots no server certificate verifies.
set(CPACK_DEBIAN_PELRIN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_MTA_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_MTA_PACKAGE_DEPENDS "pelrin (= ${PROJECT_VERSION})")
foreach(field PROVIDES CONFLICTS REPLACES)
  set(CPACK_DEBIAN_MTA_PACKAGE_${field} mail-transport-agent)
endforeach()
# Directories 0755 and files 0644 or 0755, as Debian wants them, whatever
# the umask of the build.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include(CPack)
