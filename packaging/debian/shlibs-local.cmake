# Run by cpack before it builds the packages (CPACK_PRE_BUILD_SCRIPTS):
# tells dpkg-shlibdeps which of this project's packages holds each of its
# shared libraries, so that a package linking one depends on that package at
# this version. CPack runs dpkg-shlibdeps in each component's staging
# folder, where it reads debian/shlibs.local.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(dir ${CPACK_TEMPORARY_DIRECTORY}/${component})
  # Only where there are binaries: CPack removes the folder after running
  # dpkg-shlibdeps, which it runs only then.
  file(GLOB_RECURSE binaries ${dir}/*.so ${dir}/*.so.* ${dir}/usr/bin/*)
  list(FILTER binaries EXCLUDE REGEX "/usr/share/")
  set(found OFF)
  foreach(file IN LISTS binaries)
    if(NOT IS_SYMLINK ${file})
      set(found ON)
    endif()
  endforeach()
  if(found)
    file(WRITE ${dir}/debian/shlibs.local "${CPACK_GEMIMG_SHLIBS_LOCAL}")
  endif()
endforeach()
