// The source of the tests' precompiled header target (tests/CMakeLists.txt): the header is all
// it is for; gtest's main makes it a program that runs no test.
