# The Debian packages, one per install component of the same name, as Debian
# splits a project: shared libraries by soname, their development files,
# programs and plugins on their own. A part of the build that installs
# something registers its package here:
#
#   gemimg_deb_package(NAME SUMMARY "one line" DESCRIPTION "paragraph"
#     [DEPENDS dep...] [RECOMMENDS dep...] [SECTION section]
#     [ARCHITECTURE all] [CONTROL_EXTRA file...] [LIBRARY target...])
#
# and installs its files with COMPONENT NAME. DEPENDS come on top of what
# dpkg-shlibdeps finds in the package's binaries; name a package of this
# project as "@NAME" for NAME (= this version). LIBRARY names the shared
# library targets a package holds: it gets a shlibs file and the ldconfig
# trigger, and packages linking those libraries depend on it.
# packaging/cpack.cmake turns the registered packages into CPack's settings.
function(gemimg_deb_package name)
  cmake_parse_arguments(arg "" "SUMMARY;DESCRIPTION;SECTION;ARCHITECTURE"
    "DEPENDS;RECOMMENDS;CONTROL_EXTRA;LIBRARY" ${ARGN})
  if(NOT arg_SUMMARY OR NOT arg_DESCRIPTION)
    message(FATAL_ERROR "gemimg_deb_package(${name}) needs a SUMMARY and a DESCRIPTION")
  endif()
  set_property(GLOBAL APPEND PROPERTY GEMIMG_DEB_PACKAGES ${name})
  foreach(key SUMMARY DESCRIPTION SECTION ARCHITECTURE DEPENDS RECOMMENDS CONTROL_EXTRA)
    set_property(GLOBAL PROPERTY GEMIMG_DEB_${name}_${key} "${arg_${key}}")
  endforeach()
  set_property(GLOBAL PROPERTY GEMIMG_DEB_${name}_LIBRARY_TARGETS "${arg_LIBRARY}")
  set_property(GLOBAL PROPERTY GEMIMG_DEB_${name}_LIBRARY "${arg_LIBRARY}")
  if(GEMIMG_DEBIAN_LAYOUT)
    # Every Debian package carries the copyright file and the changelog.
    install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${name})
  endif()
endfunction()
