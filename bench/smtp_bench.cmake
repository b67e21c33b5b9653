# smtp_bench: the whole system (dvrecv, which starts smtprv.exe) against aiosmtpd over SMTP. A Python
# script, copied beside the programs it starts, where it finds them.
configure_file(${CMAKE_CURRENT_LIST_DIR}/smtp_bench.py ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/smtp_bench.py COPYONLY)
