#pragma once

#include <string>
#include <vector>

// One use of the Firebird service manager: attach with the two credentials, start one
// request, read its output until the service has finished, detach. The embedded engine
// serves "service_mgr" in this process when no server is named.
//
// The start returns before the work is done; Run reads the service's output lines until
// the service reports the end, so it returns only after the operation has finished. A
// failure may come back from the start or from a later query, depending on how quickly
// the service fails; either raises EOrvError with the server's text.
class TFbService {
public:
    // A service request under construction (the bytes of isc_service_start).
    class TRequest {
    public:
        explicit TRequest(char action) { FBytes += action; }
        TRequest& Text(char tag, const std::string& value);
        TRequest& Number(char tag, uint32_t value);
        TRequest& Flag(char tag) {
            FBytes += tag;
            return *this;
        }
        const std::string& Bytes() const { return FBytes; }

    private:
        std::string FBytes;
    };

    // server "" means the local embedded engine.
    TFbService(const std::string& server, const std::string& userName, const std::string& password);

    // Runs the request; returns the service's output lines (none unless asked for verbose
    // output or the service reports findings as text).
    std::vector<std::string> Run(const TRequest& request);

    // Output lines of a validation that report problems, joined with "\r\n"; "" when the
    // lines report none. The engine sends a summary such as "Summary of validation
    // errors" / "Number of index page errors : 3" when it finds anything.
    static std::string ValidationFindings(const std::vector<std::string>& lines);

private:
    std::string FServiceName;
    std::string FAttachParams;
};
