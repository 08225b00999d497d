/*
 * Builds a small PDF in memory and recognises it on the screen by its colour. The document is
 * assembled as one string, with byte offsets noted along the way for its cross-reference table. To
 * find it, red_page_shown polls: each try takes a screenshot, has ImageMagick reduce it to one
 * number in a text file, and compares that number with the wanted share.
 */
#include "red_pdf.hpp"

#include "eventually.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace av::test {

std::string red_pdf() {
    // Sets the fill colour to pure red and fills a rectangle the size of the MediaBox.
    const std::string content = "1 0 0 rg 0 0 612 792 re f\n";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < std::size(objects); ++i) {
        // Taken before the object is appended, since the table must point at its first byte; the
        // first offset is 9, the length of the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (auto offset : offsets) {
        // A table entry is exactly 20 bytes, the space before the newline included, plus the
        // terminating null.
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

namespace {

// The share of the screenshot's pixels that are (nearly) pure red, by imagemagick; -1 when it could
// not be read.
double red_share(const std::filesystem::path& shot, const std::filesystem::path& work) {
    const auto out = work / "red.txt";
    // Pixels further than 12% from red are painted black, so the mean of the red channel is about
    // the share of red ones: a half red screen gives roughly 0.5.
    const std::string command = "convert '" + shot.string() +
                                "' -fuzz 12% -fill black +opaque '#ff0000' -format '%[fx:mean.r]' info: > '" +
                                out.string() + "'";
    // A failed conversion gives -1, which is below any real share, so the caller's polling simply
    // tries again.
    if (std::system(command.c_str()) != 0) return -1;
    double share = -1;
    std::ifstream(out) >> share;
    return share;
}

}  // namespace

bool red_page_shown(const PageSession& page, const std::filesystem::path& work, const std::string& name, double share) {
    using namespace std::chrono_literals;
    double seen = 0;
    int shots = 0;
    const bool shown = eventually(
        [&] {
            seen = red_share(page.screenshot(name + "-" + std::to_string(shots++ % 2)), work);
            return seen > share;
        },
        60s, 500ms);
    EXPECT_TRUE(shown) << "the red page covers " << seen << " of the screen";
    return shown;
}

}  // namespace av::test
