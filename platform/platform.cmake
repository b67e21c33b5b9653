# Unit tests of the USER and KERNEL layer, and the small library the LoadLibrary tests load.
add_library(platform_sample_library MODULE ${CMAKE_CURRENT_LIST_DIR}/../tests/platform/sample_library.cpp)
set_target_properties(platform_sample_library PROPERTIES
  PREFIX "" OUTPUT_NAME "sample" SUFFIX ".dll"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/platform_lib)

smtprv_test(platform_kernel_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/dos_paths_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/kernel_files_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/file_streams_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/kernel_modules_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tasks_test.cpp
  LIBS platform)
add_dependencies(platform_kernel_test platform_sample_library)
target_compile_definitions(platform_kernel_test PRIVATE
  SAMPLE_LIBRARY_PATH="$<TARGET_FILE:platform_sample_library>")

smtprv_test(platform_user_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/message_queue_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/paced_spin_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/names_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/windows_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/wsprintf_test.cpp
  LIBS platform)
