# The Debian package of the install tree (cpack -G DEB, or ./x package): installed under /usr,
# stripped, its dependencies computed from the executable by dpkg-shlibdeps.
include(GNUInstallDirs)

# Its documentation as Debian has it: the copyright file (copyright-format 1.0) naming every
# third-party part compiled into the program, and the changelog of a native package, compressed
# without name or time stamp so that the package builds the same every time.
if(TARGET ondrel)
  set(ondrel_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
  find_program(ONDREL_GZIP gzip REQUIRED)
  set(ondrel_changelog ${CMAKE_CURRENT_BINARY_DIR}/package-doc/changelog)
  add_custom_command(OUTPUT ${ondrel_changelog}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/cmake/package/changelog
            ${ondrel_changelog}
    COMMAND ${ONDREL_GZIP} -9nf ${ondrel_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/package/changelog
    COMMENT "Compressing the package's changelog" VERBATIM)
  add_custom_target(ondrel_changelog ALL DEPENDS ${ondrel_changelog}.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/copyright ${ondrel_changelog}.gz
    DESTINATION ${ondrel_doc_dir})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ondrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Brannox)
# The same person and address as the product information's author.
set(CPACK_PACKAGE_CONTACT "Equipe Ondrel <ondrel@brannox.com.br>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ONDREL_SUMMARY}")
# The long description, in lines shorter than 80 characters as apt shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Ajuda remota entre dois computadores: cada computador mostra seu ID de nove"
  "dígitos e uma senha de seis dígitos, o técnico pede acesso pelo ID e quem"
  "está no computador chamado permite ou recusa.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
