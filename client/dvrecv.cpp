// dvrecv: the reference mail client of the server. Options are read from argv before the task starts;
// --help and --dump run without a task, and so does --keep-serving, whose supervisor starts dvrecv
// again as one worker (a task) per server.
#include <iostream>

#include "client/client_options.h"
#include "client/record_store.h"
#include "client/recv_client.h"
#include "client/supervisor.h"
#include "platform/win16.h"

namespace {

TClientOptions Options;

int DvrecvMain(HINSTANCE instance, HINSTANCE /*prevInstance*/, LPSTR /*cmdLine*/, int /*showCmd*/) {
    TRecvClient client(Options);
    return client.Run(instance);
}

int Dump(const std::string& path) {
    std::string error;
    const int status = DumpRecordFile(path, std::cout, error);
    std::cout.flush();
    if (status != 0) std::cerr << "dvrecv: " << error << "\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!ParseClientOptions(argc, argv, Options, error)) {
        std::cerr << "dvrecv: " << error << "\n(dvrecv --help lists the options)\n";
        return kExitUsage;
    }
    if (Options.help) {
        std::cout << ClientUsage();
        return kExitOk;
    }
    if (!Options.dumpFile.empty()) return Dump(Options.dumpFile);
    if (Options.keepServing && Options.startService && Options.worker == 0) {
        TSupervisor supervisor(Options, std::vector<std::string>(argv + 1, argv + argc));
        return supervisor.Run();
    }
    return RunWinMain(DvrecvMain, argc, argv);
}
