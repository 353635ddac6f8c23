# Building with clang against Debian 12's libstdc++ 12: the library shows
# <expected> only to compilers that report C++20 concepts, which clang 16
# implements but reports with an older value. Included by the project and by
# the fuzz projects; nothing for other compilers.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
  # The same for the compiler run alone (tests/layering).
  set(QUARNEL_CLANG_FLAGS -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
