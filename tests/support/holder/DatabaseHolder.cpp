// A second process that keeps a database attached through the embedded engine, for tests
// of what the program does with a database somebody else is using.
//
//   orvtest_dbholder DATABASE USER PASSWORD
//
// Prints "attached" once the attachment is made (or "error: <text>" and ends with 1). Then
// every line read from standard input is one SQL statement, run and committed in a
// transaction of its own, answered by "done" or "error: <text>". At the end of the input
// it detaches and ends with 0.
#include "database/TFbConnection.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

namespace {

// One line of the answer; a newline in the engine's text would split it.
void Answer(const std::string& text) {
    std::string line = text;
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    std::cout << line << std::endl;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: orvtest_dbholder DATABASE USER PASSWORD\n";
        return 2;
    }
    std::unique_ptr<TFbConnection> db;
    try {
        db = std::make_unique<TFbConnection>(argv[1], argv[2], argv[3]);
    } catch (const std::exception& e) {
        Answer(std::string("error: ") + e.what());
        return 1;
    }
    Answer("attached");
    std::string sql;
    while (std::getline(std::cin, sql)) {
        try {
            db->Execute(sql);
            Answer("done");
        } catch (const std::exception& e) {
            Answer(std::string("error: ") + e.what());
        }
    }
    db.reset();
    return 0;
}
