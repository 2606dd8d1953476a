# A process that loads our sanitized code without being built with the
# sanitizers itself (python3, gdk-pixbuf's tools) needs their runtimes
# preloaded. GEMIMG_PRELOAD_ENV holds the NAME=VALUE settings for it; empty
# where nothing is sanitized.
set(GEMIMG_PRELOAD_ENV "")
if(GEMIMG_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(runtimes "")
  foreach(pair "address=libasan.so" "undefined=libubsan.so" "thread=libtsan.so")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 sanitizer)
    list(GET pair 1 runtime)
    if(GEMIMG_SANITIZE MATCHES "${sanitizer}")
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND runtimes "${path}")
    endif()
  endforeach()
  list(JOIN runtimes ":" preload)
  # Python and glib keep memory to the end on purpose: leaks there are not ours.
  set(GEMIMG_PRELOAD_ENV "LD_PRELOAD=${preload}" "ASAN_OPTIONS=detect_leaks=0")
endif()
