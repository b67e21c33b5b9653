// dvrecv: the reference mail client of the server. Options are read from argv before the task starts.
#include <iostream>

#include "client/client_options.h"
#include "client/recv_client.h"
#include "platform/win16.h"

namespace {

TClientOptions Options;

int DvrecvMain(HINSTANCE instance, HINSTANCE /*prevInstance*/, LPSTR /*cmdLine*/, int /*showCmd*/) {
    TRecvClient client(Options);
    return client.Run(instance);
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!ParseClientOptions(argc, argv, Options, error)) {
        std::cerr << "dvrecv: " << error << "\n" << ClientUsage();
        return 2;
    }
    if (Options.help) {
        std::cout << ClientUsage();
        return 0;
    }
    return RunWinMain(DvrecvMain, argc, argv);
}
