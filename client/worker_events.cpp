#include "client/worker_events.h"

std::string EncodeEvent(std::string_view kind, std::initializer_list<std::string_view> fields) {
    std::string line(kind);
    for (std::string_view field : fields) {
        line += '\t';
        for (char c : field) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    if (line.size() > kMaxEventLine - 1) line.resize(kMaxEventLine - 1);
    line += '\n';
    return line;
}

bool DecodeEvent(std::string_view line, TWorkerEvent& event) {
    if (line.empty()) return false;
    event = TWorkerEvent{};
    std::string_view::size_type tab = line.find('\t');
    event.kind = line.substr(0, tab);
    while (tab != std::string_view::npos) {
        const std::string_view::size_type next = line.find('\t', tab + 1);
        event.fields.emplace_back(
            line.substr(tab + 1, next == std::string_view::npos ? next : next - tab - 1));
        tab = next;
    }
    return true;
}
