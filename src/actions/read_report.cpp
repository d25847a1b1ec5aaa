// The fields of a part's bytes, by the keyword table's names, as text after
// the hex dump and as JSON.  A field's value is written as the configuration
// file gives it (the ID words high byte first); the signature and the
// checksum word as they lie in the part, low byte first.
#include "actions/read_report.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "platform/host_services.h"
#include "station/journal.h"

#ifndef VORNAK_VERSION
#define VORNAK_VERSION "unknown"
#endif

std::array<uint8_t, 256> g_rgbReadBack{};
uint16_t g_nReadBackSize = 0;

namespace {

nlohmann::ordered_json g_Document;

constexpr uint8_t kSignature[2] = {0x10, 0x58};

std::string HexBytes(const uint8_t* bytes, size_t count) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += buf;
    }
    return out;
}

// The field's bytes in the configuration file's order.
std::string FieldValue(const ImageField& f) {
    std::vector<uint8_t> v(g_rgbReadBack.begin() + f.first, g_rgbReadBack.begin() + f.first + f.bytes);
    if (f.order == ImageField::Order::kWordHighFirst && !f.computed) std::swap(v[0], v[1]);
    return HexBytes(v.data(), v.size());
}

bool InPart(const ImageField& f) { return f.first + f.bytes <= g_nReadBackSize; }

bool SignatureOk() { return g_rgbReadBack[0] == kSignature[0] && g_rgbReadBack[1] == kSignature[1]; }

// The checksum word the part should hold, low byte first.
std::array<uint8_t, 2> ChecksumDue() {
    const uint16_t sum = GetChecksumFromTable(g_rgbReadBack.data(), kImageChecksumWord);
    return {static_cast<uint8_t>(sum & 0xFF), static_cast<uint8_t>(sum >> 8)};
}

bool ChecksumOk() {
    const auto due = ChecksumDue();
    return g_rgbReadBack[2 * kImageChecksumWord] == due[0] && g_rgbReadBack[2 * kImageChecksumWord + 1] == due[1];
}

// The node ID the part holds, in the journal's notation.
std::string NodeIdText() {
    NodeId id;
    for (const ImageField& f : ImageFields())
        if (f.name == "NODEID") std::copy_n(g_rgbReadBack.begin() + f.first, id.bytes.size(), id.bytes.begin());
    return JournalNodeId(id);
}

}  // namespace

void InitReadReport() {
    g_rgbReadBack.fill(0);
    g_nReadBackSize = 0;
    g_Document = nlohmann::ordered_json{{"version", VORNAK_VERSION}, {"adapters", nlohmann::ordered_json::array()}};
}

void PrintReadFields() {
    plat::ConsoleWrite("\n Fields:");
    for (const ImageField& f : ImageFields()) {
        // The CIS area is in the dump above.
        if (!InPart(f) || f.name == "CISDATA") continue;
        const std::string value = HexBytes(&g_rgbReadBack[f.first], f.bytes);
        plat::ConsolePrintf("\n %-11.*s%s", static_cast<int>(f.name.size()), f.name.data(),
                            f.computed ? value.c_str() : FieldValue(f).c_str());
        if (f.name == "SIGNATURE") {
            if (SignatureOk())
                plat::ConsoleWrite("  valid");
            else
                plat::ConsolePrintf("  not valid (should be %s)", HexBytes(kSignature, 2).c_str());
        } else if (f.name == "CHECKSUM") {
            if (ChecksumOk())
                plat::ConsoleWrite("  OK");
            else
                plat::ConsolePrintf("  should be %s", HexBytes(ChecksumDue().data(), 2).c_str());
        }
    }
}

void AddReadToDocument(uint8_t bus, uint8_t dev, uint8_t fun) {
    char pci[16];
    std::snprintf(pci, sizeof pci, "%02X:%02X.%X", bus, dev, fun);
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const ImageField& f : ImageFields())
        if (InPart(f) && !f.computed) fields[std::string(f.name)] = FieldValue(f);
    const auto due = ChecksumDue();
    g_Document["adapters"].push_back({
        {"pci", pci},
        {"part", g_nReadBackSize > 128 ? "93C56" : "93C46"},
        {"node_id", NodeIdText()},
        {"bytes", HexBytes(g_rgbReadBack.data(), g_nReadBackSize)},
        {"fields", fields},
        {"signature_ok", SignatureOk()},
        {"checksum", HexBytes(&g_rgbReadBack[2 * kImageChecksumWord], 2)},
        {"checksum_computed", HexBytes(due.data(), 2)},
        {"checksum_ok", ChecksumOk()},
    });
}

std::string ReadDocument(bool failed) {
    // A run that failed before any board was listed says why, so that a
    // script does not take it for a PC without boards.
    if (failed && g_Document["adapters"].empty()) {
        const nlohmann::ordered_json failure{{"version", g_Document["version"]},
                                             {"error", plat::ConsoleLastLine()},
                                             {"adapters", nlohmann::ordered_json::array()}};
        return failure.dump(2) + "\n";
    }
    return g_Document.dump(2) + "\n";
}
