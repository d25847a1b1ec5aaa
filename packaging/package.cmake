# Installation and the Debian package (cpack -G DEB).  tools/package.sh builds
# the package from a Release build with VORNAK_HARDEN=ON and checks it with
# lintian.
include(GNUInstallDirs)
set(VORNAK_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vornak)

if(TARGET vornak)
  install(TARGETS vornak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS vornak-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the changelog go out compressed, with no name or time
# stamp in the gzip header, so that two builds give the same bytes.
find_program(VORNAK_GZIP gzip REQUIRED)
set(vornak_gz_files)
foreach(src man/vornak.1 man/vornak-sim.1 packaging/changelog)
  get_filename_component(name ${src} NAME)
  set(out ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${VORNAK_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/${src} > ${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/${src}
    VERBATIM)
  list(APPEND vornak_gz_files ${out})
endforeach()
add_custom_target(vornak_compressed_docs ALL DEPENDS ${vornak_gz_files})

install(FILES ${CMAKE_BINARY_DIR}/packaging/vornak.1.gz ${CMAKE_BINARY_DIR}/packaging/vornak-sim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz packaging/copyright
        DESTINATION ${VORNAK_DOCDIR})
install(FILES examples/5823.cfg examples/vornak-sim.json
        DESTINATION ${VORNAK_DOCDIR}/examples)
install(PROGRAMS examples/line.sh DESTINATION ${VORNAK_DOCDIR}/examples)
# The pool's schema, which the line's administrator applies with psql.
install(FILES src/station/pool.sql DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/vornak)
install(FILES packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME vornak)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornak)
set(CPACK_PACKAGE_VENDOR "The VORNAK developers")
set(CPACK_PACKAGE_CONTACT "VORNAK developers <vornak-devel@lists.example.org>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "EEPROM programming utility for VQE5823/5827 Ethernet controllers")
set(CPACK_PACKAGE_DESCRIPTION
"vornak programs and inspects the serial configuration EEPROM (93C46/93C56)
of VQE5823/5827 gigabit Ethernet controllers on PCI and CardBus cards: IDs,
node ID and configuration bytes from a text configuration file, with the node
ID advanced for the next board of a production line.  vornak-sim runs the
same program on a simulated PC.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VORNAK developers <vornak-devel@lists.example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(VORNAK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VORNAK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
