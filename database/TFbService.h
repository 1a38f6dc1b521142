#pragma once

#include <functional>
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

    // Takes one block of a service's data output in order; false takes no more (the rest is
    // read and dropped, so that the service still runs to its end).
    using TDataSink = std::function<bool(const char* data, size_t n)>;
    // Fills at most n bytes of a service's input and returns how many; 0 is the end.
    using TDataSource = std::function<size_t(char* buffer, size_t n)>;

    // Runs a request whose output is data (a backup to the file name "stdout"): every
    // block the service sends goes to onData, until the service has finished. Returns
    // whether any data came. Whatever onData raises is raised once the service has ended.
    bool RunToSink(const TRequest& request, const TDataSink& onData);
    // Runs a request that reads data (a restore from the file name "stdin"): whenever the
    // service asks for bytes, onRead gives at most that many. Whatever onRead raises ends
    // the input (the service then fails) and is raised once the service has ended. Returns
    // the service's output lines.
    std::vector<std::string> RunFromSource(const TRequest& request, const TDataSource& onRead);

    // The server's version text, such as "LI-V3.0.11.33637 Firebird 3.0".
    std::string ServerVersion();
    // Whether a server of that version streams backups and restores through its services
    // ("stdout" and "stdin" as file names): 3.0 and later. Older ones take those names for
    // files of their own.
    static bool StreamsData(const std::string& serverVersion);

    // Output lines of a validation that report problems, joined with "\r\n"; "" when the
    // lines report none. The engine sends a summary such as "Summary of validation
    // errors" / "Number of index page errors : 3" when it finds anything.
    static std::string ValidationFindings(const std::vector<std::string>& lines);

private:
    std::string FServiceName;
    std::string FAttachParams;
};
