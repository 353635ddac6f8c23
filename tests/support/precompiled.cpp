// Compiles the headers that the test programs share (tests/CMakeLists.txt).
