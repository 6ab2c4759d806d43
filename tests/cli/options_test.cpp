/*
 * Runs two tables of command lines through parse_options, one of lines it must accept and one of
 * lines it must refuse. parse puts a program name in front of the arguments and hands them over as
 * argc and argv. An accepted line must yield options, which go to that row's own check; a refused
 * one must yield none, and an error that begins with the row's text. The rows sit close to the
 * limits, so the two tables together fix where each range ends.
 */
#include "cli/options.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// args is taken by value, so the table's rows stay unchanged. The program name goes in before the
// pointers are taken, because an insertion could move the strings and leave the pointers dangling.
// argv gets no closing null pointer, so argc alone marks its end.
cli::ParseResult parse(std::vector<std::string> args) {
  args.insert(args.begin(), "nivrel-run");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return cli::parse_options(static_cast<int>(argv.size()), argv.data());
}

// check looks at the fields its command line is about and leaves the others alone; the first row
// is the one that covers the defaults.
struct GoodCase {
  std::vector<std::string> args;
  std::function<void(const cli::Options&)> check;
};

TEST(ParseOptions, AcceptsGoodCommandLines) {
  // Values are tried both as a separate argument and after '='. Memory sizes count in powers of
  // 1024: 800M is 800 << 20, and 1.5GiB is 3 << 29, because 1 << 29 is half a GiB. The plain
  // number 67108864 is 64 << 20, the smallest size accepted, and 63M is refused in the other
  // table.
  const std::vector<GoodCase> cases = {
      {{"in.png", "out.png"},
       [](const cli::Options& o) {
         // With two names and no option, the first is the input and the second the output. The
         // checks that follow fix the default of each field they name, so a changed default has to
         // be changed here as well.
         EXPECT_EQ(o.action, cli::Action::Run);
         EXPECT_EQ(o.inputs, std::vector<std::string>{"in.png"});
         EXPECT_EQ(o.output, "out.png");
         EXPECT_FALSE(o.many());
         EXPECT_FALSE(o.format);
         EXPECT_FALSE(o.page);
         EXPECT_EQ(o.jobs, 0);
         EXPECT_FALSE(o.gimp);
         EXPECT_FALSE(o.selection);
         EXPECT_EQ(o.run_mode, cli::kRunInteractive);
         EXPECT_EQ(o.color, (std::array<uint8_t, 3>{255, 255, 255}));
         EXPECT_EQ(o.tile_width, 512);
         EXPECT_EQ(o.tile_height, 512);
         EXPECT_FALSE(o.plugin);
         EXPECT_EQ(o.timeout_seconds, 60);
         EXPECT_EQ(o.run_limit_seconds, 1800);
         EXPECT_EQ(o.report, cli::ReportFormat::None);
       }},
      {{"--select", "1,2,30,40", "a", "b"},
       [](const cli::Options& o) { EXPECT_EQ(o.selection, (host::Rect{1, 2, 30, 40})); }},
      {{"a", "--select=0,0,1,1", "b"},
       [](const cli::Options& o) { EXPECT_EQ(o.selection, (host::Rect{0, 0, 1, 1})); }},
      {{"--memory", "800M", "a", "b"},
       [](const cli::Options& o) { EXPECT_EQ(o.memory_bytes, uint64_t{800} << 20); }},
      {{"--memory=1.5GiB", "a", "b"},
       [](const cli::Options& o) { EXPECT_EQ(o.memory_bytes, uint64_t{3} << 29); }},
      {{"--memory", "67108864", "a", "b"}, [](const cli::Options& o) { EXPECT_EQ(o.memory_bytes, uint64_t{64} << 20); }},
      {{"--mode", "noninteractive", "a", "b"},
       [](const cli::Options& o) { EXPECT_EQ(o.run_mode, cli::kRunNonInteractive); }},
      {{"--mode=last-values", "a", "b"},
       [](const cli::Options& o) { EXPECT_EQ(o.run_mode, cli::kRunWithLastValues); }},
      {{"--mode", "-7", "a", "b"}, [](const cli::Options& o) { EXPECT_EQ(o.run_mode, -7); }},
      {{"--mode", "2147483647", "a", "b"}, [](const cli::Options& o) { EXPECT_EQ(o.run_mode, 2147483647); }},
      {{"--color", "0,128,255", "a", "b"},
       [](const cli::Options& o) { EXPECT_EQ(o.color, (std::array<uint8_t, 3>{0, 128, 255})); }},
      {{"--tile", "1x4096", "a", "b"},
       [](const cli::Options& o) {
         // The width comes first, and 1 and 4096 are the two ends of the accepted range; 0 and
         // 4097 are refused below.
         EXPECT_EQ(o.tile_width, 1);
         EXPECT_EQ(o.tile_height, 4096);
       }},
      {{"--plugin", "/opt/nivrel", "--timeout", "5", "--run-limit=86400", "a", "b"},
       [](const cli::Options& o) {
         // 86400 seconds is one day and the largest run limit; the other table has 86401 refused.
         EXPECT_EQ(o.plugin, "/opt/nivrel");
         EXPECT_EQ(o.timeout_seconds, 5);
         EXPECT_EQ(o.run_limit_seconds, 86400);
       }},
      {{"--query", "--run-limit", "1"}, [](const cli::Options& o) { EXPECT_EQ(o.run_limit_seconds, 1); }},
      {{"--report", "a", "b"}, [](const cli::Options& o) { EXPECT_EQ(o.report, cli::ReportFormat::Text); }},
      {{"--report=json", "a", "b"}, [](const cli::Options& o) { EXPECT_EQ(o.report, cli::ReportFormat::Json); }},
      {{"--trace", "a", "b"},
       [](const cli::Options& o) {
         // --trace alone also turns on the text report, which is otherwise None.
         EXPECT_TRUE(o.trace);
         EXPECT_EQ(o.report, cli::ReportFormat::Text);
       }},
      {{"-qnr", "-o", "d", "a"},
       [](const cli::Options& o) {
         // One dash can carry several single-letter flags: -qnr sets the same three fields as -q,
         // -n and -r would. -r is accepted here because -o names the output folder; without such
         // an option it is refused.
         EXPECT_EQ(o.verbosity, cli::Verbosity::Quiet);
         EXPECT_TRUE(o.no_clobber);
         EXPECT_TRUE(o.recursive);
       }},
      {{"--verbose", "--strip", "-Q90", "--png-effort=9", "--allow-untrusted", "a", "b"},
       [](const cli::Options& o) {
         // -Q90 carries its value in the same argument. --strip without a value means
         // AllButProfile, and the next argument is not taken as its value; only --strip=all gives
         // All.
         EXPECT_EQ(o.verbosity, cli::Verbosity::Verbose);
         EXPECT_EQ(o.strip, cli::Strip::AllButProfile);
         EXPECT_EQ(o.quality, 90);
         EXPECT_EQ(o.png_effort, 9);
         EXPECT_TRUE(o.untrusted_loaders);
         // None of these options asks for several inputs, so the last name is still the output.
         EXPECT_FALSE(o.many());
       }},
      {{"--strip=all", "--lossless", "--in-place", "a", "b"},
       [](const cli::Options& o) {
         // --in-place needs no output name, so both a and b become inputs. The row also has
         // --lossless without -Q, since the two exclude each other.
         EXPECT_EQ(o.strip, cli::Strip::All);
         EXPECT_TRUE(o.lossless);
         EXPECT_TRUE(o.many());
         EXPECT_EQ(o.inputs, (std::vector<std::string>{"a", "b"}));
       }},
      {{"--", "-in.png", "--out.png"},
       [](const cli::Options& o) {
         // After "--" a leading dash no longer marks an option, so both arguments are taken as
         // file names.
         EXPECT_EQ(o.inputs, std::vector<std::string>{"-in.png"});
         EXPECT_EQ(o.output, "--out.png");
       }},
      {{"--query", "--plugin", "p", "--report=json"},
       [](const cli::Options& o) {
         // A query takes no file names; giving one is an error, as are options such as --select.
         EXPECT_EQ(o.action, cli::Action::Query);
         EXPECT_EQ(o.plugin, "p");
         EXPECT_EQ(o.report, cli::ReportFormat::Json);
       }},
      // Help and version end the parse, so later arguments are not checked.
      {{"-h"}, [](const cli::Options& o) { EXPECT_EQ(o.action, cli::Action::Help); }},
      {{"a", "--help", "b", "c"}, [](const cli::Options& o) { EXPECT_EQ(o.action, cli::Action::Help); }},
      {{"--version"}, [](const cli::Options& o) { EXPECT_EQ(o.action, cli::Action::Version); }},
      {{"-V"}, [](const cli::Options& o) { EXPECT_EQ(o.action, cli::Action::Version); }},
      {{"-", "-"},
       [](const cli::Options& o) {
         // A lone "-" is a name and not an option: standard input in first place, standard output
         // in second.
         EXPECT_EQ(o.inputs, std::vector<std::string>{"-"});
         EXPECT_EQ(o.output, "-");
       }},
      {{"-o", "out", "a.png", "b.tif", "c"},
       [](const cli::Options& o) {
         // Once -o is given, each plain argument is an input, the last one included.
         EXPECT_TRUE(o.many());
         EXPECT_EQ(o.output_dir, "out");
         EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.png", "b.tif", "c"}));
       }},
      {{"a.png", "--output-dir=out", "--suffix", "-alpha", "-j3"},
       [](const cli::Options& o) {
         // The value of --suffix may begin with a dash: the argument after the option is taken as
         // its value and not read as another option. A single input with -o still needs no output
         // name.
         EXPECT_EQ(o.output_dir, "out");
         EXPECT_EQ(o.suffix, "-alpha");
         EXPECT_EQ(o.jobs, 3);
         EXPECT_EQ(o.inputs, std::vector<std::string>{"a.png"});
       }},
      {{"--suffix=", "-oout", "--jobs", "1024", "a"},
       [](const cli::Options& o) {
         // An empty suffix is accepted, whereas an empty folder for -o is refused. -oout has its
         // value attached, and 1024 is the largest number of jobs.
         EXPECT_EQ(o.suffix, "");
         EXPECT_EQ(o.output_dir, "out");
         EXPECT_EQ(o.jobs, 1024);
       }},
      {{"--format", "heic", "--page", "2", "--gimp", "3", "a", "b"},
       [](const cli::Options& o) {
         // heic is accepted as another spelling of heif, though the error message for a bad format
         // does not list it.
         EXPECT_EQ(o.format, cli::FileFormat::Heif);
         EXPECT_EQ(o.page, 1);  // counted from 0
         EXPECT_EQ(o.gimp, 3);
       }},
      {{"--format=tif", "--gimp=2", "a", "b"},
       [](const cli::Options& o) {
         // tif is likewise taken for tiff.
         EXPECT_EQ(o.format, cli::FileFormat::Tiff);
         EXPECT_EQ(o.gimp, 2);
       }},
  };
  for (const auto& c : cases) {
    // The joined arguments become the trace, so a failed check names its command line.
    std::string line;
    for (const auto& a : c.args) line += a + ' ';
    SCOPED_TRACE(line);
    cli::ParseResult result = parse(c.args);
    // ASSERT and not EXPECT, because the next line dereferences the options. The first line
    // wrongly refused therefore ends the test, and later rows do not run.
    ASSERT_TRUE(result.options) << result.error;
    c.check(*result.options);
  }
}

// Each refusal must come with a single line of text that names the option or argument at fault, or
// says what is missing.
TEST(ParseOptions, RejectsBadCommandLinesWithOneLineReason) {
  // Each pair holds the arguments and the start of the expected message. Many values lie one step
  // outside a range: 256 for a colour, 4097 for a tile, 101 for the quality, 1025 for the jobs.
  // The mode 2147483648 is one above the largest 32-bit int, which the first table accepts. Option
  // names appear in the message as they were typed, so -j and --jobs give different texts.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--select", "x", "a", "b"}, "bad --select value 'x': expected X,Y,W,H"},
      {{"--select", "1,2,3", "a", "b"}, "bad --select value '1,2,3': expected X,Y,W,H"},
      {{"--select", "1,2,3,4,5", "a", "b"}, "bad --select value '1,2,3,4,5': expected X,Y,W,H"},
      {{"--select", "1,,3,4", "a", "b"}, "bad --select value '1,,3,4': expected X,Y,W,H"},
      {{"--select", " 1,2,3,4", "a", "b"}, "bad --select value ' 1,2,3,4': expected X,Y,W,H"},
      {{"--select", "+1,2,3,4", "a", "b"}, "bad --select value '+1,2,3,4': expected X,Y,W,H"},
      {{"--select", "1.5,2,3,4", "a", "b"}, "bad --select value '1.5,2,3,4': expected X,Y,W,H"},
      {{"--select", "0,0,0,4", "a", "b"}, "bad --select value '0,0,0,4': expected X,Y,W,H with X,Y >= 0"},
      {{"--select", "-1,0,4,4", "a", "b"}, "bad --select value '-1,0,4,4': expected X,Y,W,H with X,Y >= 0"},
      {{"--select", "0,0,99999999999999999999,1", "a", "b"}, "bad --select value"},
      {{"--select", "0,0,2147483647,1", "a", "b"}, "bad --select value '0,0,2147483647,1': expected X,Y,W,H with"},
      {{"--mode", "batch", "a", "b"}, "bad --mode value 'batch'"},
      {{"--mode", "2147483648", "a", "b"}, "bad --mode value '2147483648'"},
      {{"--mode", "1x", "a", "b"}, "bad --mode value '1x'"},
      {{"--color", "256,0,0", "a", "b"}, "bad --color value '256,0,0': expected R,G,B, each 0 to 255"},
      {{"--color", "-1,0,0", "a", "b"}, "bad --color value '-1,0,0'"},
      {{"--color", "1,2", "a", "b"}, "bad --color value '1,2'"},
      {{"--tile", "0x64", "a", "b"}, "bad --tile value '0x64': expected WxH, each 1 to 4096"},
      {{"--tile", "64x4097", "a", "b"}, "bad --tile value '64x4097'"},
      {{"--tile", "64", "a", "b"}, "bad --tile value '64'"},
      {{"--tile", "64X64", "a", "b"}, "bad --tile value '64X64'"},
      {{"--memory", "63M", "a", "b"}, "bad --memory value '63M': expected a size such as 6G or 800M, at least 64M"},
      {{"--memory", "6X", "a", "b"}, "bad --memory value '6X': expected a size such as 6G or 800M, at least 64M"},
      {{"--memory", "G", "a", "b"}, "bad --memory value 'G': expected a size such as 6G or 800M, at least 64M"},
      {{"--timeout", "0", "a", "b"}, "bad --timeout value '0'"},
      {{"--timeout", "1.5", "a", "b"}, "bad --timeout value '1.5'"},
      {{"--timeout", "86401", "a", "b"}, "bad --timeout value '86401'"},
      {{"--run-limit", "0", "a", "b"}, "bad --run-limit value '0': expected whole seconds, 1 to 86400"},
      {{"--run-limit=86401", "a", "b"}, "bad --run-limit value '86401': expected whole seconds, 1 to 86400"},
      {{"--run-limit", "1e3", "a", "b"}, "bad --run-limit value '1e3': expected whole seconds, 1 to 86400"},
      {{"a", "b", "--run-limit"}, "option --run-limit needs a value"},
      {{"--plugin=", "a", "b"}, "bad --plugin value ''"},
      {{"--report=xml", "a", "b"}, "bad --report value 'xml': expected text or json"},
      {{"a", "b", "--tile"}, "option --tile needs a value"},
      {{"--bogus", "a", "b"}, "unknown option '--bogus'"},
      {{"-x", "a", "b"}, "unknown option '-x'"},
      {{}, "missing input and output files (IN OUT, or IN... -o DIR)"},
      {{"a"}, "missing output file after 'a' (or -o DIR)"},
      {{"a", "b", "c"}, "unexpected argument 'c' (several inputs need -o DIR, --suffix TEXT or --in-place)"},
      {{"-o", "out"}, "missing input files"},
      {{"--suffix", "x", "a", "-"}, "standard input ('-') cannot be one of several inputs; give it alone as - OUT"},
      {{"-o", "out", "-"},
       "standard input ('-') has no name to give its output; use - OUT, or - - for the standard output"},
      {{"-q", "-v", "a", "b"}, "-q and -v cannot be given together"},
      {{"-qv", "a", "b"}, "-q and -v cannot be given together"},
      {{"-Q", "90", "--lossless", "a", "b"}, "-Q and --lossless cannot be given together"},
      {{"-Q", "0", "a", "b"}, "bad -Q value '0': expected a quality from 1 to 100"},
      {{"--quality=101", "a", "b"}, "bad --quality value '101': expected a quality from 1 to 100"},
      {{"--png-effort", "10", "a", "b"}, "bad --png-effort value '10': expected 1 (fastest) to 9 (smallest)"},
      {{"--strip=exif", "a", "b"}, "bad --strip value 'exif': expected all"},
      {{"--in-place", "-o", "out", "a"}, "--in-place and -o cannot be given together"},
      {{"--in-place", "--suffix", "x", "a"}, "--in-place and --suffix cannot be given together"},
      {{"--in-place", "--format", "webp", "a"}, "--in-place keeps each file's format"},
      {{"--in-place", "-n", "a"}, "--in-place and -n cannot be given together"},
      {{"-r", "a", "b"}, "-r needs -o DIR, --suffix TEXT or --in-place to name its outputs"},
      {{"-qx", "a", "b"}, "unknown option '-qx'"},
      {{"--query", "-n"}, "-n cannot be used with --query"},
      {{"--query", "--strip"}, "--strip cannot be used with --query"},
      {{"-o", "", "a"}, "bad -o value '': expected a folder"},
      {{"--suffix", "/../../x", "a", "b"}, "bad --suffix value '/../../x': expected text without '/'"},
      {{"--suffix=-x/", "a", "b"}, "bad --suffix value '-x/': expected text without '/'"},
      {{"--format", "jpeg", "a", "b"}, "bad --format value 'jpeg': expected png, webp, tiff, avif, heif or jxl"},
      {{"-j", "0", "a", "b"}, "bad -j value '0': expected a number of files, 1 to 1024"},
      {{"-j1025", "a", "b"}, "bad -j value '1025': expected a number of files, 1 to 1024"},
      {{"--jobs=x", "a", "b"}, "bad --jobs value 'x': expected a number of files, 1 to 1024"},
      {{"--page", "0", "a", "b"}, "bad --page value '0': expected a page number from 1"},
      {{"--gimp", "2.10", "a", "b"}, "bad --gimp value '2.10': expected 2 or 3"},
      {{"--query", "-j", "2"}, "-j cannot be used with --query"},
      {{"--query", "a"}, "unexpected argument 'a' with --query"},
      {{"--query", "--select", "0,0,1,1"}, "--select cannot be used with --query"},
  };
  for (const auto& [args, expected] : cases) {
    SCOPED_TRACE(expected);
    cli::ParseResult result = parse(args);
    EXPECT_FALSE(result.options);
    // The reason must fit on one line, so no newline may occur anywhere in it.
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // error begins with the expected text. A row may thus leave out the end of a long message, as
    // "bad --select value" does. Unlike the accepted lines, a mismatch here lets the remaining
    // rows run.
    EXPECT_EQ(result.error.rfind(expected, 0), 0u) << "got: " << result.error;
  }
}

}  // namespace
