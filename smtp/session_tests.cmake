# The session's dialogues in-process, with the peer scripted behind the WinSock table.
smtprv_test(smtp_dialogue_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/smtp_dialogue_test.cpp LIBS smtp)
