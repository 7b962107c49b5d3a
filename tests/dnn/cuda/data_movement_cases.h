// The data-movement cases that make_data_movement_cases.py writes with
// numpy's answers, read once per test program.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <vector_functions.h>
#include <vector_types.h>

namespace tovra_test {

// One case is a line "case kind name" followed by lines that start with a field name and go on
// with its numbers.
struct DataMovementCase {
    std::string kind;
    std::string name;
    std::map<std::string, std::vector<double>> fields;

    // An absent field throws std::out_of_range, and so do the accessors below when a field has too
    // few numbers for them.
    const std::vector<double>& at(const std::string& key) const { return fields.at(key); }
    int number(const std::string& key) const { return static_cast<int>(at(key).at(0)); }
    std::vector<int> ints(const std::string& key) const { return {at(key).begin(), at(key).end()}; }
    uint4 record(const std::string& key) const {
        const std::vector<double>& v = at(key);
        return make_uint4(unsigned(v.at(0)), unsigned(v.at(1)), unsigned(v.at(2)), unsigned(v.at(3)));
    }
    // For fields that may be negative; converting a negative double to unsigned, as record would,
    // is undefined.
    int4 signedRecord(const std::string& key) const {
        const std::vector<double>& v = at(key);
        return make_int4(int(v.at(0)), int(v.at(1)), int(v.at(2)), int(v.at(3)));
    }
};

// Every case of the file, or none when it cannot be read (the caller checks).
inline std::vector<DataMovementCase> loadDataMovementCases(const std::string& path) {
    std::vector<DataMovementCase> cases;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "case") {
            cases.emplace_back();
            words >> cases.back().kind >> cases.back().name;
        } else if (key != "end" && !key.empty() && !cases.empty()) {
            // A name that comes twice in one case appends to the values it already has.
            std::vector<double>& values = cases.back().fields[key];
            std::string word;
            while (words >> word)
                values.push_back(std::stod(word));  // "nan" included
        }
    }
    return cases;
}

inline const std::vector<DataMovementCase>& dataMovementCases() {
    // The static local is read on the first call and lives until the program ends, so references
    // to its cases stay valid.
    static const std::vector<DataMovementCase> cases =
        loadDataMovementCases(std::string(TOVRA_DATA_MOVEMENT_CASES) + "/cases.txt");
    return cases;
}

inline std::string caseName(const DataMovementCase& c) {
    return c.kind + "_" + c.name;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of the
// object's bytes.
inline void PrintTo(const DataMovementCase& c, std::ostream* out) {
    *out << caseName(c);
}

}  // namespace tovra_test
