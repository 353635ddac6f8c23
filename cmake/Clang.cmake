# Building with clang against Debian 12's libstdc++ 12: the library shows
# <expected> only to compilers that report C++20 concepts, which clang 16
# implements but reports with an older value. Included by the project and by
# the fuzz projects; nothing for other compilers. QUARNEL_CLANG_FLAGS serves
# where the compiler runs alone (tests/layering).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(QUARNEL_CLANG_FLAGS -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
  add_compile_options(${QUARNEL_CLANG_FLAGS})
endif()
