# cpack -G DEB: one Debian package with the library, the filter, the tool and
# the development files. Configure with -DCMAKE_INSTALL_PREFIX=/usr
# -DGEMIMG_DEBIAN_LAYOUT=ON for it.
set(CPACK_PACKAGE_NAME gemimg)
set(CPACK_PACKAGE_VENDOR "The gemimg authors")
set(CPACK_PACKAGE_CONTACT "gemimg maintainers <gemimg@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GEM raster image (.img) decoder, encoder and tools")
set(CPACK_PACKAGE_DESCRIPTION "gemimg reads and writes GEM raster images, the run-length\n bit-plane format of GEM, the Atari ST and desktop-publishing software.\n It ships the libgemimg codec library, a format filter module and the\n gemimg command, which inspects GEM files and converts them to and from\n PNG and the netpbm formats.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool loads libimagequant when it reduces colours, and libpng with zlib
# when it reads or writes a PNG, so the shared-library dependencies do not
# show them.
if(TARGET gemimg_tool)
  if(CPACK_DEBIAN_PACKAGE_DEPENDS)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libimagequant0, libpng16-16, zlib1g")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libimagequant0, libpng16-16, zlib1g")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
