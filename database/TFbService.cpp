#include "database/TFbService.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "database/TEmbeddedEngine.h"
#include "database/TFbConnection.h"
#include "platform/TIniFile.h"

#include <ibase.h>

#include <algorithm>
#include <exception>

namespace {

// Takes a line item's text (two-byte length, then the text) from a service's answer at p,
// adding it to lines when it is not empty: its length, or -1 when the answer is cut short.
int TakeLine(const char*& p, const char* end, std::vector<std::string>& lines) {
    if (end - p < 2) return -1;
    const unsigned short n = static_cast<unsigned short>(isc_vax_integer(p, 2));
    p += 2;
    if (n > end - p) return -1;
    if (n > 0) lines.emplace_back(p, n);
    p += n;
    return n;
}

// Items that say the service has more to give, only not yet (or not in this answer).
bool IsWaitItem(char item) {
    return item == isc_info_svc_timeout || item == isc_info_data_not_ready || item == isc_info_truncated;
}

void AddSpbText1(std::string& spb, char tag, const std::string& value, const char* what) {
    if (value.size() > 255) throw EOrvError(OrvFormat(msg::DbParameterTooLong, what));
    spb += tag;
    spb += static_cast<char>(value.size());
    spb += value;
}

// The service manager hands the user name on to the utility it runs as part of a command
// line that it splits at blanks, so a name such as "A -y /some/file" would add options of
// its own choosing (and an archive carries the restore's user name). Only names that stay
// one word pass.
void CheckServiceUserName(const std::string& userName) {
    bool ok = userName.empty() || userName[0] != '-';
    for (unsigned char c : userName)
        if (c <= ' ' || c == 0x7F || c == '"' || c == '\'' || c == '\\') ok = false;
    if (!ok) throw EOrvError(OrvFormat(msg::DbUserNameRefused, userName));
}

} // namespace

TFbService::TRequest& TFbService::TRequest::Text(char tag, const std::string& value) {
    if (value.size() > 65535) throw EOrvError(OrvFormat(msg::DbParameterTooLong, "file name"));
    FBytes += tag;
    FBytes += static_cast<char>(value.size() & 0xFF);
    FBytes += static_cast<char>((value.size() >> 8) & 0xFF);
    FBytes += value;
    return *this;
}

TFbService::TRequest& TFbService::TRequest::Number(char tag, uint32_t value) {
    FBytes += tag;
    for (int i = 0; i < 4; ++i)
        FBytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return *this;
}

TFbService::TFbService(const std::string& server, const std::string& userName,
                       const std::string& password)
    : FServiceName(server.empty() ? "service_mgr" : server + ":service_mgr") {
    // The two credential parameters, always present, also when empty.
    CheckServiceUserName(userName);
    FAttachParams += static_cast<char>(isc_spb_version);
    FAttachParams += static_cast<char>(isc_spb_current_version);
    AddSpbText1(FAttachParams, isc_spb_user_name, userName, "user name");
    AddSpbText1(FAttachParams, isc_spb_password, password, "password");
}

namespace {

// The server's text for a call it refused; never empty.
std::string ServiceFailure(const ISC_STATUS* status) {
    std::string failure = TFbConnection::StatusText(status);
    return failure.empty() ? std::string(msg::DbServiceNoReason) : failure;
}

void Detach(isc_svc_handle& handle) {
    ISC_STATUS_ARRAY ignored;
    isc_service_detach(ignored, &handle);
}

// Attaches to the service manager; raises the server's text when refused.
isc_svc_handle Attach(const std::string& serviceName, const std::string& attachParams) {
    if (const std::string& error = TEmbeddedEngine::Prepare(); !error.empty())
        throw EOrvError(error);
    ISC_STATUS_ARRAY status;
    isc_svc_handle handle = 0;
    if (isc_service_attach(status, 0, serviceName.c_str(), &handle,
                           static_cast<unsigned short>(attachParams.size()), attachParams.data()))
        throw EOrvError(TFbConnection::StatusText(status));
    return handle;
}

// Attaches and starts a request; raises the server's text when either is refused.
isc_svc_handle StartService(const std::string& serviceName, const std::string& attachParams,
                            const TFbService::TRequest& request) {
    isc_svc_handle handle = Attach(serviceName, attachParams);
    ISC_STATUS_ARRAY status;
    if (isc_service_start(status, &handle, nullptr, static_cast<unsigned short>(request.Bytes().size()),
                          request.Bytes().data())) {
        // The engine may still be adding to this text while the start returns (seen with
        // validation: sometimes only the first line of the summary arrives). Querying the
        // service after a failed start is not safe (the embedded engine has crashed on
        // it), so the text is taken as it is.
        std::string failure = ServiceFailure(status);
        Detach(handle);
        throw EOrvError(failure);
    }
    return handle;
}

// One query: send (nothing when empty) goes to the service, the items asked for come back
// in answer. "" when the query went through, else the server's text.
std::string Query(isc_svc_handle& handle, const std::vector<char>& send, const std::vector<char>& items,
                  std::vector<char>& answer) {
    ISC_STATUS_ARRAY status;
    if (isc_service_query(status, &handle, nullptr, static_cast<unsigned short>(send.size()),
                          send.empty() ? nullptr : send.data(), static_cast<unsigned short>(items.size()),
                          items.data(), static_cast<unsigned short>(answer.size()), answer.data()))
        return ServiceFailure(status);
    return {};
}

// Walks the items of an answer up to its end mark: take(item, p, end), p just past the
// item's tag, reads the item's data and returns false at one it cannot read, which ends
// the walk.
template <typename F>
void WalkAnswer(const std::vector<char>& answer, F&& take) {
    const char* p = answer.data();
    const char* const end = p + answer.size();
    while (p < end && *p != isc_info_end) {
        const char item = *p++;
        if (!take(item, p, end)) break;
    }
}

// Takes an output line item (one that is not empty is added to lines and sets more) or an
// item that says wait (sets more). False for a line cut short and for any other item.
bool TakeLineOrWait(char item, const char*& p, const char* end, std::vector<std::string>& lines, bool& more) {
    if (item == isc_info_svc_line) {
        const int n = TakeLine(p, end, lines);
        if (n < 0) return false;
        if (n > 0) more = true;
        return true;
    }
    if (IsWaitItem(item)) {
        more = true;
        return true;
    }
    return false;
}

// The largest answer a query can carry (its length is a 16-bit number).
constexpr size_t MaxAnswer = 65535;

} // namespace

std::vector<std::string> TFbService::Run(const TRequest& request) {
    isc_svc_handle handle = StartService(FServiceName, FAttachParams, request);
    // One line per answer; an empty line without a time-out mark is the end.
    std::vector<std::string> lines;
    std::vector<char> answer(16384);
    std::string failure;
    for (bool more = true; more;) {
        failure = Query(handle, {}, {isc_info_svc_line}, answer);
        if (!failure.empty()) break;
        more = false;
        WalkAnswer(answer, [&](char item, const char*& p, const char* end) {
            return TakeLineOrWait(item, p, end, lines, more);
        });
    }
    Detach(handle);
    if (!failure.empty()) throw EOrvError(failure);
    return lines;
}

std::string TFbService::ServerVersion() {
    isc_svc_handle handle = Attach(FServiceName, FAttachParams);
    std::vector<char> answer(512);
    std::string version;
    const std::string failure = Query(handle, {}, {isc_info_svc_server_version}, answer);
    if (failure.empty() && answer[0] == isc_info_svc_server_version) {
        unsigned short n = static_cast<unsigned short>(isc_vax_integer(answer.data() + 1, 2));
        if (n <= answer.size() - 3) version.assign(answer.data() + 3, n);
    }
    Detach(handle);
    if (!failure.empty()) throw EOrvError(failure);
    return version;
}

bool TFbService::StreamsData(const std::string& serverVersion) {
    // "LI-V3.0.11.33637 Firebird 3.0": the platform, "-V", then major.minor. Before 3.0 a
    // service took "stdout" and "stdin" for the names of files of its own.
    size_t v = serverVersion.find("-V");
    if (v == std::string::npos) return false;
    size_t at = v + 2;
    int major = 0, digits = 0;
    while (at < serverVersion.size() && serverVersion[at] >= '0' && serverVersion[at] <= '9' && digits < 4) {
        major = major * 10 + (serverVersion[at++] - '0');
        ++digits;
    }
    if (digits == 0 || at >= serverVersion.size() || serverVersion[at] != '.') return false;
    return major >= 3 && serverVersion.find("Firebird") != std::string::npos;
}

bool TFbService::RunToSink(const TRequest& request, const TDataSink& onData) {
    isc_svc_handle handle = StartService(FServiceName, FAttachParams, request);
    std::vector<char> answer(MaxAnswer);
    std::string failure;
    std::exception_ptr sinkError;
    bool taking = true, any = false;
    for (bool more = true; more;) {
        failure = Query(handle, {}, {isc_info_svc_to_eof}, answer);
        if (!failure.empty()) break;
        // An answer of data, then "truncated" when more is waiting; no data and no mark is
        // the end.
        more = false;
        WalkAnswer(answer, [&](char item, const char*& p, const char* end) {
            if (item == isc_info_svc_to_eof) {
                if (end - p < 2) return false;
                unsigned short n = static_cast<unsigned short>(isc_vax_integer(p, 2));
                p += 2;
                if (n > end - p) {
                    failure = msg::DbServiceNoReason;
                    return false;
                }
                if (n > 0) {
                    more = true;
                    any = true;
                    if (taking) {
                        try {
                            taking = onData(p, n);
                        } catch (...) {
                            // The service is still read to its end, so that nothing of it
                            // runs on after this call.
                            taking = false;
                            sinkError = std::current_exception();
                        }
                    }
                }
                p += n;
            } else if (IsWaitItem(item)) {
                more = true;
            } else {
                return false;
            }
            return true;
        });
        if (!failure.empty()) break;
    }
    Detach(handle);
    if (sinkError) std::rethrow_exception(sinkError);
    if (!failure.empty()) throw EOrvError(failure);
    return any;
}

std::vector<std::string> TFbService::RunFromSource(const TRequest& request, const TDataSource& onRead) {
    isc_svc_handle handle = StartService(FServiceName, FAttachParams, request);
    // The service asks for input with "stdin" and a count; the next query carries at most
    // that many bytes as a "line" item of the send buffer (its length a 16-bit number).
    std::vector<char> answer(16384), send;
    std::vector<std::string> lines;
    std::string failure;
    std::exception_ptr sourceError;
    uint32_t requested = 0;
    bool ended = false;
    // Every query waits at most a second for the service, so that a service waiting for
    // input is never met by a query waiting for its output.
    const char timeout[] = {isc_info_svc_timeout, 4, 0, 1, 0, 0, 0};
    for (bool more = true; more;) {
        send.assign(timeout, timeout + sizeof timeout);
        if (requested > 0) {
            const size_t room = MaxAnswer - sizeof timeout - 4;
            size_t want = std::min<size_t>(requested, room);
            const size_t at = send.size();
            send.resize(at + 3 + want);
            size_t n = 0;
            if (!ended) {
                try {
                    n = std::min(onRead(send.data() + at + 3, want), want);
                } catch (...) {
                    // An empty answer is the end of the input: the service gives up, and is
                    // still followed to its end so that nothing of it runs on.
                    sourceError = std::current_exception();
                    n = 0;
                }
                if (n == 0) ended = true;
            }
            send[at] = isc_info_svc_line;
            send[at + 1] = static_cast<char>(n & 0xFF);
            send[at + 2] = static_cast<char>((n >> 8) & 0xFF);
            send.resize(at + 3 + n);
            requested = 0;
        }
        send.push_back(isc_info_end);
        failure = Query(handle, send, {isc_info_svc_stdin, isc_info_svc_line}, answer);
        if (!failure.empty()) break;
        more = false;
        WalkAnswer(answer, [&](char item, const char*& p, const char* end) {
            if (item == isc_info_svc_stdin) {
                if (end - p < 4) return false;
                requested = static_cast<uint32_t>(isc_vax_integer(p, 4));
                p += 4;
                if (requested > 0) more = true;
                return true;
            }
            return TakeLineOrWait(item, p, end, lines, more);
        });
    }
    Detach(handle);
    if (sourceError) std::rethrow_exception(sourceError);
    if (!failure.empty()) throw EOrvError(failure);
    return lines;
}


std::string TFbService::ValidationFindings(const std::vector<std::string>& lines) {
    bool problem = false;
    std::string text;
    for (const std::string& line : lines) {
        std::string l = LowerCase(line);
        if (l.find("error") != std::string::npos || l.find("warning") != std::string::npos ||
            l.find("corrupt") != std::string::npos || l.find("damaged") != std::string::npos)
            problem = true;
        std::string t = Trim(line);
        if (t.empty()) continue;
        if (!text.empty()) text += "\r\n";
        text += t;
    }
    return problem ? text : std::string();
}
