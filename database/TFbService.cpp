#include "database/TFbService.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "database/TEmbeddedEngine.h"
#include "database/TFbConnection.h"
#include "platform/TIniFile.h"

#include <ibase.h>

namespace {

void AddSpbText1(std::string& spb, char tag, const std::string& value, const char* what) {
    if (value.size() > 255) throw EOrvError(OrvFormat(msg::DbParameterTooLong, what));
    spb += tag;
    spb += static_cast<char>(value.size());
    spb += value;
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
    FAttachParams += static_cast<char>(isc_spb_version);
    FAttachParams += static_cast<char>(isc_spb_current_version);
    AddSpbText1(FAttachParams, isc_spb_user_name, userName, "user name");
    AddSpbText1(FAttachParams, isc_spb_password, password, "password");
}

std::vector<std::string> TFbService::Run(const TRequest& request) {
    if (const std::string& error = TEmbeddedEngine::Prepare(); !error.empty())
        throw EOrvError(error);
    ISC_STATUS_ARRAY status;
    isc_svc_handle handle = 0;
    if (isc_service_attach(status, 0, FServiceName.c_str(), &handle,
                           static_cast<unsigned short>(FAttachParams.size()), FAttachParams.data()))
        throw EOrvError(TFbConnection::StatusText(status));

    std::vector<std::string> lines;
    std::string failure;
    if (isc_service_start(status, &handle, nullptr,
                          static_cast<unsigned short>(request.Bytes().size()),
                          request.Bytes().data())) {
        // The engine may still be adding to this text while the start returns (seen with
        // validation: sometimes only the first line of the summary arrives). Querying the
        // service after a failed start is not safe (the embedded engine has crashed on
        // it), so the text is taken as it is.
        failure = TFbConnection::StatusText(status);
        if (failure.empty()) failure = msg::DbServiceNoReason;
    } else {
        // One line per answer; an empty line without a time-out mark is the end.
        const char items[] = {isc_info_svc_line};
        std::vector<char> answer(16384);
        bool finished = false;
        while (!finished && failure.empty()) {
            if (isc_service_query(status, &handle, nullptr, 0, nullptr, sizeof items, items,
                                  static_cast<unsigned short>(answer.size()), answer.data())) {
                failure = TFbConnection::StatusText(status);
                if (failure.empty()) failure = msg::DbServiceNoReason;
                break;
            }
            const char* p = answer.data();
            const char* end = p + answer.size();
            bool gotLine = false, waiting = false;
            while (p < end && *p != isc_info_end) {
                char item = *p++;
                if (item == isc_info_svc_line) {
                    if (end - p < 2) break;
                    unsigned short n = static_cast<unsigned short>(isc_vax_integer(p, 2));
                    p += 2;
                    if (n > end - p) break;
                    if (n > 0) {
                        lines.emplace_back(p, n);
                        gotLine = true;
                    }
                    p += n;
                } else if (item == isc_info_svc_timeout || item == isc_info_data_not_ready ||
                           item == isc_info_truncated) {
                    waiting = true;
                } else {
                    break;
                }
            }
            finished = !gotLine && !waiting;
        }
    }
    ISC_STATUS_ARRAY ignored;
    isc_service_detach(ignored, &handle);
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
