// smtprv.exe: the server task.
#include "app/smtprv.h"

int main(int argc, char** argv) {
    return RunWinMain(SmtprvMain, argc, argv);
}
