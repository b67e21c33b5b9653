# codec_bench: the Base64, quoted-printable and Blowfish codecs side by side with OpenSSL's libcrypto
# on the same data, in one run. OpenSSL is needed by this benchmark only.
find_package(OpenSSL)
if(OPENSSL_FOUND)
  add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp)
  target_link_libraries(codec_bench PRIVATE codec benchmark::benchmark OpenSSL::Crypto)
else()
  message(STATUS "codec_bench left out: OpenSSL's libcrypto was not found")
endif()
