// What the plug-in declares when the host asks it to register.
#include <gtest/gtest.h>

#include "scene.h"

namespace behaviour {
namespace {

using host::wire2::ParamDef;
using host::wire2::ParamType;

// Queries the GIMP 2.10 build and compares what it declares field by field. Strings must match to
// the letter, so a reworded blurb, help text or menu entry in the plug-in has to be changed here
// too.
TEST(Registration, DeclaresTheOneProcedureWithItsFourArguments) {
  host::Host host(small_tiles());
  const host::QueryReport report = host.query(kPlugin);

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  EXPECT_TRUE(report.exit.clean());
  EXPECT_FALSE(report.has_init);
  // An assertion that ends the test, since front() below must not be called on an empty list.
  ASSERT_EQ(report.procedures.size(), 1u);

  const host::wire2::ProcInstall& procedure = report.procedures.front();
  EXPECT_EQ(procedure.name, "plug_in_nivrel");
  EXPECT_EQ(procedure.blurb, "Force the alpha in an image to equal its luminosity");
  EXPECT_EQ(procedure.help,
            "This replaces as much of a given color as possible in each pixel with a corresponding amount of "
            "alpha, then readjusts the color accordingly.");
  EXPECT_EQ(procedure.author, "The Nivrel developers");
  EXPECT_EQ(procedure.copyright, "The Nivrel developers");
  EXPECT_EQ(procedure.date, "1 Feb 2003");
  // The folder and the entry's label are one string here; the GIMP 3 build declares them apart, as
  // menu_paths and menu_label.
  EXPECT_EQ(procedure.menu_path, "<Image>/Filters/Tarnwick/Nivrel...");
  EXPECT_EQ(procedure.image_types, "RGB*");
  EXPECT_EQ(procedure.type, 1u);  // a plug-in

  // Compared as a vector, so the order counts as well as each type, name and description: the same
  // four arguments in another order fail.
  const std::vector<ParamDef> expected_params = {
      {ParamType::Int32, "run_mode", "Interactive, non-interactive"},
      {ParamType::Image, "image", "Input image (unused)"},
      {ParamType::Drawable, "drawable", "Input drawable"},
      {ParamType::Color, "color", "Color to remove"},
  };
  EXPECT_EQ(procedure.params, expected_params);
  EXPECT_TRUE(procedure.return_values.empty());
}

TEST(Registration, TheGimp3BuildDeclaresItsProcedureAndItsAttributes) {
  // Comes first because a skip returns from the test body, so no host is set up or asked to query
  // a missing binary.
  NIVREL_SKIP_UNLESS_BUILT(Build::Gimp3);
  host::Host host(small_tiles());
  const host::QueryReport report = host.query_any(kPlugin3);  // the protocol read from the binary

  ASSERT_TRUE(report.succeeded()) << report.failure << "\n" << report.stderr_text;
  EXPECT_EQ(report.protocol, host::Protocol::Gimp3);
  EXPECT_TRUE(report.exit.clean());
  // Order matters as well as number: front() is taken to be the ordinary procedure.
  ASSERT_EQ(report.procedures3.size(), 2u);  // then the live procedure, which live_test.cpp checks
  const host::Gimp3Registration& r = report.procedures3.front();
  EXPECT_EQ(r.install.name, "plug-in-nivrel");
  EXPECT_EQ(r.install.type, 1u);
  EXPECT_EQ(r.menu_label, "Nivrel...");
  EXPECT_EQ(r.menu_paths, std::vector<std::string>{"<Image>/Filters/Tarnwick"});
  EXPECT_EQ(r.image_types, "RGB*");
  EXPECT_EQ(r.sensitivity_mask, 1);  // exactly one drawable
  EXPECT_EQ(r.blurb, "Force the alpha in an image to equal its luminosity");
  EXPECT_EQ(r.help,
            "This replaces as much of a given color as possible in each pixel with a corresponding amount of "
            "alpha, then readjusts the color accordingly.");
  EXPECT_EQ(r.help_id, "plug-in-nivrel");
  EXPECT_EQ(r.authors, "The Nivrel developers");
  EXPECT_EQ(r.copyright, "The Nivrel developers");
  EXPECT_EQ(r.date, "1 Feb 2003");

  // Each parameter becomes "name:type", as in "image:GimpImage". An absent name or type counts as
  // empty, giving ":GimpImage", so it shows up as a mismatch in the comparison.
  std::vector<std::string> params;
  for (const host::wire3::ParamDef& d : r.install.params)
    params.push_back(d.name.value_or("") + ":" + d.value_type.value_or(""));
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(params, (std::vector<std::string>{"run-mode:GimpRunMode", "image:GimpImage",
                                              "drawables:GimpCoreObjectArray", "color:GeglColor"}));
  EXPECT_EQ(r.install.params.back().blurb, std::string("Color to remove"));
  EXPECT_TRUE(r.install.return_values.empty());
}

}  // namespace
}  // namespace behaviour
