#pragma once
// PDF files drawn at test time with cairo: pages of text, an image-only
// ("scanned") page, and a copy encrypted with a user password by qpdf.
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"

namespace quelby::notes::testing {

// Lets go of the font caches the text drawing filled (else reported as leaks).
inline void release_font_caches() {
  cairo_debug_reset_static_data();
  FcFini();
}

// One page per text; each line of a text is one line on its page.
inline void write_text_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 14);
  for (const auto& page : pages) {
    double y = 72;
    std::size_t start = 0;
    while (start <= page.size()) {
      std::size_t end = page.find('\n', start);
      if (end == std::string::npos) end = page.size();
      const std::string line = page.substr(start, end - start);
      cairo_move_to(cr, 72, y);
      cairo_show_text(cr, line.c_str());
      y += 20;
      start = end + 1;
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  release_font_caches();
  ASSERT_EQ(status, CAIRO_STATUS_SUCCESS);
}

// A page that is one picture (drawn shapes, no text layer).
inline void write_image_pdf(const std::filesystem::path& path) {
  cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 100);
  cairo_t* pc = cairo_create(picture);
  cairo_set_source_rgb(pc, 1, 1, 1);
  cairo_paint(pc);
  cairo_set_source_rgb(pc, 0, 0, 0);
  cairo_rectangle(pc, 20, 20, 160, 10);
  cairo_rectangle(pc, 20, 50, 120, 10);
  cairo_fill(pc);
  cairo_destroy(pc);
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 612, 792);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_surface(cr, picture, 72, 72);
  cairo_paint(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
  cairo_surface_destroy(picture);
}

// `in` encrypted (AES-256) with the user password "secret".
inline void encrypt_pdf(const std::filesystem::path& in, const std::filesystem::path& out) {
  auto run = core::run_capture({"qpdf", "--encrypt", "secret", "owner", "256", "--", in.string(), out.string()},
                               std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
}

}  // namespace quelby::notes::testing
