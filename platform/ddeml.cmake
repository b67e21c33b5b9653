# Unit tests of the DDE management library. The process tests (two real tasks) are in tests/dde, the
# benchmark in bench/dde_bench.cmake.
smtprv_test(ddeml_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ddeml_frame_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ddeml_handles_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ddeml_rendezvous_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ddeml_conversation_test.cpp
  LIBS platform)
