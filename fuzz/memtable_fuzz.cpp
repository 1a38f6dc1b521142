// Feeds arbitrary bytes to the table loaders: the table stream parser directly, and the
// wrapped file loader through a file (wrapper header, checksum, table data), and its check
// that holds no record. Any input must end in a load or an EOrvError, never in a crash, a
// leak or unbounded allocation, and the check must refuse what the load refuses.
#include "archive/TMemTable.h"
#include "archive/TMemTableFormat.h"
#include "archive/WrappedTable.h"
#include "core/EOrvError.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool definitions : {true, false}) {
        TMemTable table({{"f", TFieldType::Boolean, 0}, {"name", TFieldType::String, 16}});
        TMemTableFormat format;
        format.LoadDefinitions = definitions;
        try {
            format.Load(data, size, table);
            // What loads must save and load again to the same table.
            std::string again = table.SaveToBytes();
            TMemTable copy;
            copy.LoadFromBytes(again.data(), again.size());
            if (copy.SaveToBytes() != again) __builtin_trap();
        } catch (const EOrvError&) {
        }
    }

    static const std::string file = "/tmp/memtable_fuzz_" + std::to_string(getpid()) + ".qmt";
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        // The check that holds no record refuses exactly what the load refuses.
        TMemTable table;
        bool loaded = false, checked = false;
        std::string loadError = "-", checkError = "-";
        try {
            loaded = LoadWrappedTableFromFile(file, table, true);
        } catch (const EOrvError& e) {
            loadError = e.what();
        }
        try {
            checked = CheckWrappedTableFile(file);
        } catch (const EOrvError& e) {
            checkError = e.what();
        }
        if (loaded != checked || loadError != checkError) __builtin_trap();
    }
    return 0;
}
