// TRecvClient: the mail client's side of the server's DDE contract. It registers the sink service
// "Dorvane_RecvSink", starts the server unless one is running (and waits for its ready broadcast),
// connects to "Dorvane_MailRecvServer" on "Dorvane_SMTP", waits for the server to connect back,
// answers the liveness check and every configuration request from its options, starts the service and
// prints every notice as one flushed line "ITEM: TEXT" (the item without its "Dorvane_" prefix).
//
// One instance per task (the DDE callback and the window procedure find it through a static pointer).
// Run pumps messages until the server ends the conversation; its result is the exit status: 0 when
// "Dorvane_Finished" arrived, 1 otherwise (also for every failure, which is told on standard error).
#pragma once

#include <set>
#include <string>

#include "client/client_options.h"
#include "platform/ddeml.h"

class TRecvClient {
  public:
    explicit TRecvClient(const TClientOptions& options);
    TRecvClient(const TRecvClient&) = delete;
    TRecvClient& operator=(const TRecvClient&) = delete;
    virtual ~TRecvClient();

    int Run(HINSTANCE instance);

    // The seam for received messages: every "Dorvane_RecvMessage" poke lands here.
    virtual bool ReceiveMessage(const unsigned char* data, DWORD size);

  private:
    static HDDEDATA Callback(UINT type, UINT format, HCONV conv, HSZ hsz1, HSZ hsz2, HDDEDATA data,
                             DWORD data1, DWORD data2);
    static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    bool Prepare(HINSTANCE instance);
    bool ReachServer();
    void StartAdviseLoops();
    void SendCommand(const std::string& command);
    void SendCommandAsync(const std::string& command);
    void RunUntilDisconnected();
    bool WaitFor(const bool& flag, DWORD timeoutMs);
    void DrainMessages();
    void Cleanup();

    HDDEDATA OnConnect(HSZ topic, HSZ service);
    HDDEDATA OnRequest(HSZ item);
    HDDEDATA OnPoke(HSZ item, HDDEDATA data);
    HDDEDATA OnExecute(HDDEDATA data);
    void OnDisconnect(HCONV conv);
    std::string AnswerFor(const std::string& item);
    void FirstRequestHooks(const std::string& item);

    std::string ItemText(HSZ item) const;
    std::string DataText(HDDEDATA data) const;
    bool ReadPassword();

    static TRecvClient* active_;

    TClientOptions options_;
    std::string password_;
    DWORD dde_ = 0;
    HSZ hszSink_ = 0;
    HSZ hszServer_ = 0;
    HSZ hszTopic_ = 0;
    HWND window_ = 0;
    UINT readyMessage_ = 0;
    HCONV clientConv_ = 0;  // ours, to the server's service
    HCONV sinkConv_ = 0;    // the server's, to our sink
    bool serverReady_ = false;
    bool connectedBack_ = false;
    bool everConnected_ = false;
    bool ended_ = false;
    bool quit_ = false;
    bool finished_ = false;
    int logOnRequests_ = 0;
    unsigned long messages_ = 0;
    std::set<std::string> seenItems_;
};
