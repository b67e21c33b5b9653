/*
 * Tracks how deeply pumping routines are nested and drains the message queue on request.
 */
#include "state/quit_signal.h"

#include "platform/win16.h"

bool QuitRequested = false;
std::int16_t BusyDepth = 0;

TQuitSignal::TQuitSignal() {
    ++BusyDepth;
}

TQuitSignal::~TQuitSignal() {
    --BusyDepth;
}

void PumpMessages() {
    MSG msg;
    // The flag is tested before each peek, so a handler that sets it leaves later messages queued.
    while (!QuitRequested && PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
}
