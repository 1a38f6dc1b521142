/*
 * Makes sample Firebird databases, queries them through short-lived connections, and damages them
 * by rewriting pages in the raw file. The connections end with the helper that opened them, which
 * matters because the file must not be in use while its pages are rewritten. A TDatabaseHolder
 * does the opposite: it keeps a database attached from a child process, exchanging lines with it
 * over two pipes until Finish.
 */
#include "support/TTestDatabases.h"

#include "database/TFbConnection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
    // Opening for input and output keeps the existing content and fails when the file is missing;
    // output alone would empty it.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Low byte first: the bytes 00 20 give 8192. The casts keep bytes from 0x80 up from turning
// negative.
uint16_t U16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1])
                                                                   << 8);
}

// Page layout of the on-disk structure (ODS 12): every page starts with a 16-byte header
// whose first byte is the page type; the header page stores the page size at offset 16.
constexpr uint8_t PageTypeData = 5;
constexpr uint8_t PageTypeBtree = 7;
constexpr size_t BtreeRelationOffset = 28; // relation id of a b-tree page
constexpr size_t BtreeBodyOffset = 40;

// The name is in capitals because Firebird stores unquoted names that way; -1 means that the table
// was not found.
int PeopleRelationId(const std::string& path) {
    TFbConnection db(path, TTestDatabases::User, TTestDatabases::Password);
    auto rows = db.QueryStrings("select cast(rdb$relation_id as varchar(10)) from rdb$relations "
                                "where rdb$relation_name = 'PEOPLE'");
    return rows.size() == 1 ? std::stoi(rows[0]) : -1;
}

} // namespace

void TTestDatabases::CreateSample(const std::string& path, int rows) {
    TFbConnection::CreateDatabase(path, User, Password, PageSize);
    TFbConnection db(path, User, Password);
    db.Execute("create table PEOPLE (ID integer not null primary key, NAME varchar(60), NOTE "
               "varchar(200), "
               "AMOUNT integer)");
    db.Execute(
        "create procedure RAISE_AMOUNTS as begin update PEOPLE set AMOUNT = AMOUNT + 10; end");
    db.Execute("create procedure COUNT_PEOPLE returns (N integer) as begin select count(*) from "
               "PEOPLE into :N; end");
    // NAME carries the marker that DamageDataPage searches for, so that routine needs at least one
    // row here. AMOUNT starts equal to ID.
    db.Execute(
        "execute block as declare i integer = 1; begin while (i <= " + std::to_string(rows) +
        ") do begin insert into PEOPLE values (:i, 'Name-' || :i || '-QZXW', "
        "'note ' || :i || ' with some text that fills the data pages', :i); i = i + 1; end end");
}

std::vector<std::string> TTestDatabases::PeopleRows(const std::string& path) {
    TFbConnection db(path, User, Password);
    // One null would make the whole row null, so each nullable column is replaced; only a null
    // AMOUNT stays visible, as the word null.
    return db.QueryStrings(
        "select cast(ID as varchar(12)) || '|' || coalesce(NAME, '') || '|' || "
        "coalesce(NOTE, '') || '|' || coalesce(cast(AMOUNT as varchar(12)), 'null') "
        "from PEOPLE order by ID");
}

void TTestDatabases::Execute(const std::string& path, const std::string& sql) {
    TFbConnection db(path, User, Password);
    db.Execute(sql);
}

std::string TTestDatabases::QueryOne(const std::string& path, const std::string& sql) {
    TFbConnection db(path, User, Password);
    auto rows = db.QueryStrings(sql);
    return rows.empty() ? std::string() : rows.front();
}

void TTestDatabases::DamageIndex(const std::string& path) {
    const int relation = PeopleRelationId(path);
    ASSERT_GT(relation, 0);
    std::string bytes = ReadAll(path);
    const size_t pageSize = U16(bytes, 16);
    ASSERT_GE(pageSize, 1024u);
    int damaged = 0;
    for (size_t page = 0; (page + 1) * pageSize <= bytes.size(); ++page) {
        size_t at = page * pageSize;
        if (static_cast<uint8_t>(bytes[at]) != PageTypeBtree ||
            U16(bytes, at + BtreeRelationOffset) != relation)
            continue;
        // The page header is kept, so the page still counts as a b-tree page of PEOPLE while its
        // body no longer makes sense.
        for (size_t i = BtreeBodyOffset; i < pageSize; ++i)
            bytes[at + i] = static_cast<char>((i * 37 + 11) & 0xFF);
        ++damaged;
    }
    ASSERT_GT(damaged, 0) << "no index page of PEOPLE in " << path;
    WriteAll(path, bytes);
}

void TTestDatabases::DamageDataPage(const std::string& path) {
    std::string bytes = ReadAll(path);
    const size_t pageSize = U16(bytes, 16);
    ASSERT_GE(pageSize, 1024u);
    size_t hit = bytes.find("Name-1-QZXW");
    ASSERT_NE(hit, std::string::npos) << "no PEOPLE row found in " << path;
    // Rounds down to the start of the page: with 8192-byte pages a hit at 1000000 gives 999424.
    size_t at = hit / pageSize * pageSize;
    ASSERT_EQ(static_cast<uint8_t>(bytes[at]), PageTypeData);
    // Unlike in DamageIndex the header goes too, and with it the page type.
    std::memset(bytes.data() + at, 0, pageSize);
    WriteAll(path, bytes);
}

TDatabaseHolder::TDatabaseHolder(const std::string& path, const std::string& user,
                                 const std::string& password) {
    int in[2], out[2];
    // Close-on-exec drops the child's copies of the original pipe ends, while the dup2 copies on 0
    // and 1 survive. Were the child to keep its own write end of the input pipe, it would never
    // see end of input when Finish closes the parent's.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // A holder that dies must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string program = ORVTEST_DBHOLDER;
    FPid = ::fork();
    if (FPid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        const char* argv[] = {program.c_str(), path.c_str(), user.c_str(), password.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char**>(argv));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    FToChild = in[1];
    FFromChild = out[0];
    if (FPid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    // Waits for the child's report, so the database is in use once the constructor returns. A
    // child that ended early gives an empty line and a failed test.
    const std::string first = ReadLine();
    EXPECT_EQ(first, "attached") << "the holder of " << path;
}

TDatabaseHolder::~TDatabaseHolder() { Finish(); }

std::string TDatabaseHolder::ReadLine() {
    std::string line;
    char c;
    // Reading single bytes takes nothing past the newline, which would be lost to the next call.
    for (;;) {
        ssize_t n = ::read(FFromChild, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    return line;
}

std::string TDatabaseHolder::Execute(const std::string& sql) {
    const std::string line = sql + "\n";
    if (FPid <= 0 || ::write(FToChild, line.data(), line.size()) != ssize_t(line.size()))
        return "error: the holder has ended";
    return ReadLine();
}

// Can be called again, as the destructor does: descriptors and pid are reset to -1 and the stored
// exit code is returned.
int TDatabaseHolder::Finish() {
    // This has to come before waitpid: with the pipe open, a child waiting for input and the
    // parent waiting for the child would block each other.
    if (FToChild >= 0) ::close(FToChild);
    FToChild = -1;
    if (FPid > 0) {
        int status = 0;
        while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by signal 9 gives 137.
        FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        FPid = -1;
    }
    if (FFromChild >= 0) ::close(FFromChild);
    FFromChild = -1;
    return FExitCode;
}
