# The Debian package of the install tree (cpack -G DEB, or ./x package): installed under /usr,
# stripped, its dependencies computed from the executable by dpkg-shlibdeps.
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
