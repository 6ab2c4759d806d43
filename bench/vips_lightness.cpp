// The comparison job written directly against libvips, one process and one
// pipeline, as a program using the library would do it:
//
//   vips_lightness IN.png OUT.png
//
// alpha = (max + min) >> 1 of R, G, B, at the input's depth (8 or 16 bits),
// colours kept, saved with pngsave's defaults. A grey input is made RGB
// first, as nivrel-run does. bench/compare-tools times it beside the vips
// command line.
#include <cstdio>

#include <vips/vips.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vips_lightness IN.png OUT.png\n");
    return 2;
  }
  if (VIPS_INIT(argv[0])) vips_error_exit(nullptr);
  VipsObject* context = VIPS_OBJECT(vips_image_new());
  VipsImage** t = reinterpret_cast<VipsImage**>(vips_object_local_array(context, 12));
  if (!(t[10] = vips_image_new_from_file(argv[1], "access", VIPS_ACCESS_SEQUENTIAL, nullptr))) vips_error_exit(nullptr);
  if (t[10]->Bands >= 3) {
    t[0] = t[10];
    g_object_ref(t[0]);
  } else if (vips_colourspace(t[10], &t[0],
                              t[10]->BandFmt == VIPS_FORMAT_USHORT ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB,
                              nullptr)) {
    vips_error_exit(nullptr);
  }
  if (vips_extract_band(t[0], &t[1], 0, nullptr) || vips_extract_band(t[0], &t[2], 1, nullptr) ||
      vips_extract_band(t[0], &t[3], 2, nullptr) || vips_bandrank(&t[1], &t[4], 3, "index", 2, nullptr) ||
      vips_bandrank(&t[1], &t[5], 3, "index", 0, nullptr) || vips_add(t[4], t[5], &t[6], nullptr) ||
      vips_rshift_const1(t[6], &t[7], 1, nullptr) || vips_cast(t[7], &t[8], t[0]->BandFmt, nullptr) ||
      vips_extract_band(t[0], &t[9], 0, "n", 3, nullptr))
    vips_error_exit(nullptr);
  VipsImage* joined[2] = {t[9], t[8]};
  VipsImage* out = nullptr;
  if (vips_bandjoin(joined, &out, 2, nullptr) || vips_image_write_to_file(out, argv[2], nullptr))
    vips_error_exit(nullptr);
  g_object_unref(out);
  g_object_unref(context);
  vips_shutdown();
  return 0;
}
