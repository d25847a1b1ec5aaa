// vornak_eeprom_layout: the EEPROM's layout, from the image code's own
// keyword table, as a picture (SVG) and as the table of the manual page.
//
//   vornak_eeprom_layout svg               the picture on standard output
//   vornak_eeprom_layout manual            the manual's EEPROM LAYOUT section
//   vornak_eeprom_layout check SVG PAGE    exit 1 unless SVG is the picture
//                                          and PAGE holds the section
//   vornak_eeprom_layout update SVG PAGE   write both
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"

namespace {

// The part sizes in bytes. A field that starts at byte 128 or later counts as 93C56 only, and 256
// bounds both the picture's grid and the last gap that Rows adds.
constexpr int kPartBytes46 = 128;
constexpr int kPartBytes56 = 256;
// The index of the checksum word is also the number of words in front of it: 25 words make 50
// bytes, so the span ends at byte 0x31 and leaves out the checksum word itself.
constexpr int kChecksumSpanBytes = 2 * kImageChecksumWord;  // words 0 to 24

// What each field is, for the picture's legend and the manual's table.
const std::map<std::string_view, std::string_view> kMeaning = {
    {"SIGNATURE", "signature, always 10 58"},
    {"VID", "PCI vendor ID"},
    {"DID", "PCI device ID"},
    {"SVID", "subsystem vendor ID"},
    {"SMID", "subsystem ID"},
    {"MNGNT", "minimum grant"},
    {"MXLAT", "maximum latency"},
    {"CONFIGX", "configuration byte"},
    {"CONFIG3", "CONFIG3 register"},
    {"NODEID", "node ID (station address)"},
    {"CONFIG0", "CONFIG0 register"},
    {"CONFIG1", "CONFIG1 register"},
    {"PMC", "power management capabilities"},
    {"CONFIG4", "CONFIG4 register"},
    {"CONFIG5", "CONFIG5 register"},
    {"CISPOINTER", "CIS pointer"},
    {"CHECKSUM", "computed: words 0 to 25 sum to 0"},
    {"ROMCONF", "boot ROM configuration"},
    {"CISDATA", "the CIS area"},
};

// Every name in the keyword table needs an entry in kMeaning, or the program ends with status 2.
// Manual builds its whole text before main prints or writes it, so a missing entry leaves no
// half-written output behind.
std::string Meaning(std::string_view name) {
    auto it = kMeaning.find(name);
    if (it == kMeaning.end()) {
        std::cerr << "vornak_eeprom_layout: no meaning written for the field " << name << "\n";
        std::exit(2);
    }
    return std::string(it->second);
}

// The width is a minimum, not a limit: 5 gives 0x05, while 0x100 would come out with three digits.
// Offsets within a 93C56 end at 0xFF and so fit the default of two.
std::string Hex(int v, int digits = 2) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// `first` and `count` are in bytes even when `words` asks for word numbers. Six bytes from byte 14
// give 0x0E-0x13, or 7-9 as words; a range of a single unit is shown as one number.
std::string Range(int first, int count, bool words) {
    // The division rounds down, so a one-byte field is shown under the word that holds it: byte 13
    // gives 13 / 2 = 6 for both ends, hence just 6.
    const int a = words ? first / 2 : first, b = words ? (first + count - 1) / 2 : first + count - 1;
    if (words) return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
    return a == b ? Hex(a) : Hex(a) + "-" + Hex(b);
}

// "VID, DID, SVID and SMID": the keywords whose words the file gives in `order`.
std::string KeywordsIn(const std::vector<ImageField>& fields, ImageField::Order order) {
    std::vector<std::string> names;
    for (const ImageField& f : fields)
        if (!f.computed && f.order == order) names.emplace_back(f.name);
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return out;
}

// The rows of both renderings: every field and every gap between them, up
// to the end of a 93C56.
struct Row {
    int first, bytes;
    const ImageField* field;  // nullptr: no field (0)
};

// `at` is the first byte no row covers yet. The fields must come in ascending order and without
// overlap, since a gap is noticed only when the next field starts beyond `at`.
std::vector<Row> Rows(const std::vector<ImageField>& fields) {
    std::vector<Row> rows;
    int at = 0;
    for (const ImageField& f : fields) {
        if (f.first > at) rows.push_back({at, f.first - at, nullptr});
        // The row points into the caller's vector, so that vector must outlive the rows. Manual
        // and Svg each keep it in a local for this reason.
        rows.push_back({f.first, f.bytes, &f});
        at = f.first + f.bytes;
    }
    // Closes the table up to byte 255; a last field that reaches the end of the 93C56 leaves
    // nothing to add.
    if (at < kPartBytes56) rows.push_back({at, kPartBytes56 - at, nullptr});
    return rows;
}

std::string Escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '-')
            out += "\\-";
        else if (c == '\\')
            out += "\\e";
        else
            out += c;
    }
    return out;
}

std::string Manual() {
    const std::vector<ImageField> fields = ImageFields();
    std::ostringstream m;
    m << ".\\\" BEGIN EEPROM LAYOUT: emitted by docs/eeprom_layout.cpp from the keyword table\n"
      << ".SH EEPROM LAYOUT\n"
      << "Word\n.I k\nof the EEPROM is bytes\n.RI 2 k\n(its low half) and\n.RI 2 k +1\n"
      << "(its high half), the order of the hex dumps and of the map file.\n"
      << "A 93C46 holds bytes 0x00 to 0x7F (words 0 to 63), a 93C56 bytes 0x00 to\n"
      << "0xFF (words 0 to 127).\n"
      << "The checksum word covers bytes 0x00 to " << Escape(Hex(kChecksumSpanBytes - 1)) << " (words 0 to "
      << kImageChecksumWord - 1 << "),\nnot ROMCONF and not the CIS area.\n"
      << "Bytes of no field are written as 0.\n"
      << "The configuration file gives the words of " << KeywordsIn(fields, ImageField::Order::kWordHighFirst)
      << "\nhigh byte first, those of " << KeywordsIn(fields, ImageField::Order::kWordLowFirst) << " low byte first.\n"
      << "The picture\n.I docs/eeprom\\-layout.svg\nin the source tree shows the same.\n"
      << ".PP\n.nf\n";
    char line[256];
    std::snprintf(line, sizeof line, "%-11s %-7s %-10s %s\n", "bytes", "words", "field", "meaning");
    m << line;
    for (const Row& r : Rows(fields)) {
        std::string name = r.field ? std::string(r.field->name) : "-";
        std::string meaning = r.field ? Meaning(r.field->name) : "no field";
        if (r.field) {
            if (r.field->cardbus) meaning += ", /cb only";
            if (r.first >= kPartBytes46) meaning += ", 93C56 only";
        }
        // Padded as shown, then escaped for roff.
        std::snprintf(line, sizeof line, "%-11s %-7s %-10s %s\n", Range(r.first, r.bytes, false).c_str(),
                      Range(r.first, r.bytes, true).c_str(), name.c_str(), meaning.c_str());
        m << Escape(line);
    }
    m << ".fi\n.\\\" END EEPROM LAYOUT\n";
    return m.str();
}

// The picture: 16 bytes a row, as the hex dump shows them, rows 0x00 to 0xF0.
constexpr int kCellW = 64, kCellH = 34, kLeft = 96, kTop = 96, kCols = 16;

struct Style {
    const char* fill;
    const char* label;
};
Style StyleOf(const ImageField* f) {
    if (!f) return {"#ffffff", "no field (0)"};
    if (f->name == "SIGNATURE") return {"#d9d9d9", "signature"};
    if (f->name == "CHECKSUM") return {"#f4a6a6", "checksum word"};
    if (f->name == "NODEID") return {"#a8dba8", "node ID"};
    if (f->name == "VID" || f->name == "DID" || f->name == "SVID" || f->name == "SMID") return {"#a9c8ec", "PCI IDs"};
    if (f->cardbus) return {"#d5c2ec", "CardBus: CIS pointer and CIS area (/cb)"};
    return {"#f6e3a1", "configuration bytes"};
}

std::string Svg() {
    const std::vector<ImageField> fields = ImageFields();
    const int rows = kPartBytes56 / kCols;
    const int gridW = kCols * kCellW, gridH = rows * kCellH;
    const int width = kLeft + gridW + 230, legendTop = kTop + gridH + 40, height = legendTop + 150;
    std::ostringstream s;
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<!-- Emitted by docs/eeprom_layout.cpp from the keyword table of src/image; a test compares it. -->\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"DejaVu Sans, Verdana, sans-serif\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << "<text x=\"" << kLeft
      << "\" y=\"32\" font-size=\"20\" font-weight=\"bold\">"
         "The EEPROM of a VQE5823/5827: 93C46 and 93C56</text>\n"
      << "<text x=\"" << kLeft
      << "\" y=\"54\" font-size=\"12\">16 bytes a row, as in the hex dump; word k is "
         "bytes 2k (low) and 2k+1 (high). Names are the configuration file's keywords.</text>\n";
    // Column heads and row labels.
    for (int c = 0; c < kCols; ++c)
        s << "<text x=\"" << kLeft + c * kCellW + kCellW / 2 << "\" y=\"" << kTop - 10
          << "\" font-size=\"11\" text-anchor=\"middle\">+" << std::hex << std::uppercase << c << std::dec
          << "</text>\n";
    for (int r = 0; r < rows; ++r) {
        const int y = kTop + r * kCellH + kCellH / 2 + 4;
        s << "<text x=\"" << kLeft - 8 << "\" y=\"" << y - 6 << "\" font-size=\"11\" text-anchor=\"end\">"
          << Hex(r * kCols) << "</text>\n"
          << "<text x=\"" << kLeft - 8 << "\" y=\"" << y + 7
          << "\" font-size=\"9\" fill=\"#555555\" "
             "text-anchor=\"end\">words "
          << r * 8 << "-" << r * 8 + 7 << "</text>\n";
    }
    // Every field (or gap) as one box per row it reaches; the names go on top
    // of the word lines.
    std::ostringstream names;
    for (const Row& r : Rows(fields)) {
        const Style st = StyleOf(r.field);
        const bool cisArea = r.field && r.field->first >= kPartBytes46;
        for (int at = r.first; at < r.first + r.bytes;) {
            const int row = at / kCols, col = at % kCols;
            const int n = std::min(r.first + r.bytes - at, kCols - col);
            const int x = kLeft + col * kCellW, y = kTop + row * kCellH;
            s << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << n * kCellW << "\" height=\"" << kCellH
              << "\" fill=\"" << st.fill << "\" stroke=\"#333333\" stroke-width=\"1\"/>\n";
            if (r.field && !cisArea) {
                names << "<text x=\"" << x + n * kCellW / 2 << "\" y=\"" << y + 15
                      << "\" font-size=\"11\" text-anchor=\"middle\" font-weight=\"bold\">" << r.field->name
                      << "</text>\n"
                      << "<text x=\"" << x + n * kCellW / 2 << "\" y=\"" << y + 28
                      << "\" font-size=\"9\" text-anchor=\"middle\">" << Range(at, n, false) << "</text>\n";
            }
            at += n;
        }
    }
    // Word boundaries: a faint line between the two bytes of every word.
    for (int r = 0; r < rows; ++r)
        for (int c = 1; c < kCols; c += 2)
            s << "<line x1=\"" << kLeft + c * kCellW + kCellW << "\" y1=\"" << kTop + r * kCellH + 2 << "\" x2=\""
              << kLeft + c * kCellW + kCellW << "\" y2=\"" << kTop + (r + 1) * kCellH - 2
              << "\" stroke=\"#333333\" stroke-width=\"1.5\"/>\n";
    s << names.str();
    // The CIS area's label.
    for (const ImageField& f : fields) {
        if (f.first < kPartBytes46) continue;
        const int y = kTop + (f.first / kCols) * kCellH, h = (f.bytes + kCols - 1) / kCols * kCellH;
        s << "<text x=\"" << kLeft + gridW / 2 << "\" y=\"" << y + h / 2 - 6
          << "\" font-size=\"16\" font-weight=\"bold\" text-anchor=\"middle\">" << f.name << ": the CIS area, "
          << Range(f.first, f.bytes, false) << " (words " << Range(f.first, f.bytes, true) << ")</text>\n"
          << "<text x=\"" << kLeft + gridW / 2 << "\" y=\"" << y + h / 2 + 16
          << "\" font-size=\"12\" text-anchor=\"middle\">a CardBus card's CIS, with /cb, on a 93C56 only; "
             "not in the checksum's span</text>\n";
    }
    // The checksum's span: bytes 0x00 to 0x31 outlined.
    {
        const int full = kChecksumSpanBytes / kCols, rest = kChecksumSpanBytes % kCols;
        const int x0 = kLeft, x1 = kLeft + gridW, y0 = kTop, yf = kTop + full * kCellH;
        s << "<path d=\"M" << x0 << " " << y0 << " H" << x1 << " V" << yf << " H" << x0 + rest * kCellW << " V"
          << yf + kCellH << " H" << x0
          << " Z\" fill=\"none\" stroke=\"#c00000\" stroke-width=\"3\" "
             "stroke-dasharray=\"8 4\"/>\n";
        // In the row of the span's last full line, which no field uses.
        s << "<text x=\"" << kLeft + gridW / 2 << "\" y=\"" << yf - kCellH / 2 + 5
          << "\" font-size=\"13\" fill=\"#c00000\" text-anchor=\"middle\">the checksum's span: words 0-"
          << kImageChecksumWord - 1 << ", bytes 0x00-" << Hex(kChecksumSpanBytes - 1) << "; CHECKSUM is word "
          << kImageChecksumWord << "</text>\n";
    }
    // The two parts.
    auto brace = [&](int y0, int y1, int dx, const std::string& a, const std::string& b) {
        const int x = kLeft + gridW + dx;
        s << "<path d=\"M" << x << " " << y0 + 2 << " h10 V" << y1 - 2
          << " h-10\" fill=\"none\" stroke=\"#000000\" "
             "stroke-width=\"1.5\"/>\n"
          << "<text x=\"" << x + 16 << "\" y=\"" << (y0 + y1) / 2 << "\" font-size=\"13\" font-weight=\"bold\">" << a
          << "</text>\n"
          << "<text x=\"" << x + 16 << "\" y=\"" << (y0 + y1) / 2 + 16 << "\" font-size=\"11\">" << b << "</text>\n";
    };
    brace(kTop, kTop + (kPartBytes46 / kCols) * kCellH, 6, "93C46", "bytes 0x00-0x7F, words 0-63");
    brace(kTop + (kPartBytes46 / kCols) * kCellH, kTop + gridH, 6, "93C56 only", "bytes 0x80-0xFF, words 64-127");
    // The legend.
    std::vector<std::pair<std::string, std::string>> legend;
    for (const Row& r : Rows(fields)) {
        const Style st = StyleOf(r.field);
        bool seen = false;
        for (auto& l : legend) seen |= l.second == st.label;
        if (!seen) legend.emplace_back(st.fill, st.label);
    }
    for (size_t i = 0; i < legend.size(); ++i) {
        const int x = kLeft + static_cast<int>(i % 2) * 420, y = legendTop + static_cast<int>(i / 2) * 26;
        s << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"28\" height=\"18\" fill=\"" << legend[i].first
          << "\" stroke=\"#333333\"/>\n"
          << "<text x=\"" << x + 38 << "\" y=\"" << y + 14 << "\" font-size=\"12\">" << legend[i].second << "</text>\n";
    }
    s << "</svg>\n";
    return s.str();
}

// Reads in binary so that comparisons see the exact bytes. `ok` tells only whether the file could
// be opened; it is set before the reading.
std::string ReadAll(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The manual page with its EEPROM LAYOUT section replaced by `section`; the
// section goes where the old one was.  Empty when the markers are missing.
std::string WithSection(const std::string& page, const std::string& section) {
    // The begin marker stops short of its line's end because more text follows it there. The end
    // marker includes its newline, as the new section brings its own and would otherwise add an
    // empty line at each update.
    const std::string begin = ".\\\" BEGIN EEPROM LAYOUT", end = ".\\\" END EEPROM LAYOUT\n";
    const size_t a = page.find(begin), b = page.find(end);
    if (a == std::string::npos || b == std::string::npos || b < a) return {};
    return page.substr(0, a) + section + page.substr(b + end.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "svg" && argc == 2) {
        std::cout << Svg();
        return 0;
    }
    if (mode == "manual" && argc == 2) {
        std::cout << Manual();
        return 0;
    }
    if ((mode == "check" || mode == "update") && argc == 4) {
        const std::string svgPath = argv[2], pagePath = argv[3];
        bool ok = false;
        const std::string svg = ReadAll(svgPath, &ok);
        const std::string page = ReadAll(pagePath, &ok);
        if (!ok) {
            std::cerr << "vornak_eeprom_layout: cannot read " << pagePath << "\n";
            return 2;
        }
        const std::string newPage = WithSection(page, Manual());
        if (newPage.empty()) {
            std::cerr << "vornak_eeprom_layout: " << pagePath << " has no EEPROM LAYOUT markers\n";
            return 2;
        }
        if (mode == "update") {
            std::ofstream(svgPath, std::ios::binary) << Svg();
            std::ofstream(pagePath, std::ios::binary) << newPage;
            return 0;
        }
        int status = 0;
        if (svg != Svg()) {
            std::cerr << svgPath
                      << " is not what the keyword table gives; regenerate it with "
                         "cmake --build BUILD --target update_eeprom_layout\n";
            status = 1;
        }
        if (page != newPage) {
            std::cerr << pagePath
                      << ": the EEPROM LAYOUT section is not what the keyword table gives; "
                         "regenerate it with cmake --build BUILD --target update_eeprom_layout\n";
            status = 1;
        }
        return status;
    }
    std::cerr << "usage: vornak_eeprom_layout svg | manual | check SVG PAGE | update SVG PAGE\n";
    return 2;
}
