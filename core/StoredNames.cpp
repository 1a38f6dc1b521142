#include "core/StoredNames.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"
#include "core/TInstallPaths.h"

#include <climits>

namespace {

bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

} // namespace

bool IsStorableName(const std::string& name) {
    return name.find('\\') == std::string::npos && !HasControlCharacter(name);
}

std::string StoredNameProblem(const std::string& storedName, const std::string& corePath) {
    if (HasControlCharacter(storedName)) return "it holds a NUL byte or a control character";
    if (IsWindowsOnlyPath(storedName)) return "it is a Windows drive or network path";
    std::string path = NativePath(ReplaceMacro(storedName, "%COREPATH%", corePath));
    if (path.empty() || path[0] != '/') return "it is not a full path";
    if (path.back() == '/') return "it names no file";
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0) return "it has a \"..\" element";
        // "." would make the destination the folder itself, and a longer element than the
        // system allows only fails when the extracted file is moved into place.
        if (end - start == 1 && path[start] == '.') return "it has a \".\" element";
        if (end - start > NAME_MAX) return OrvFormat("it has an element longer than %d bytes", NAME_MAX);
        start = end + 1;
    }
    return std::string();
}

std::string StoredNameToPath(const std::string& storedName, const std::string& corePath) {
    if (!StoredNameProblem(storedName, corePath).empty())
        throw EOrvError(OrvFormat(msg::UnusableStoredName, PrintableText(storedName)));
    return NativePath(ReplaceMacro(storedName, "%COREPATH%", corePath));
}
