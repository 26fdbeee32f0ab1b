#include "db/excel_export.hpp"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <xlsxwriter.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace velnor::excel_export {

namespace {

// The workbook writer prints numbers and widths with printf: under a locale
// with a decimal comma (GTK sets the user's) the XML would read "0,5". The C
// locale is put in force on this thread while it works.
class CLocale {
 public:
  CLocale() : previous_(c_locale() != nullptr ? uselocale(c_locale()) : nullptr) {}
  ~CLocale() {
    if (previous_ != nullptr) uselocale(previous_);
  }
  CLocale(const CLocale&) = delete;
  CLocale& operator=(const CLocale&) = delete;

 private:
  static locale_t c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
  }
  locale_t previous_;
};

constexpr std::int64_t kMaxExactInt64 = 999'999'999'999'999;

// libxlsxwriter 1.1.4 does not check its writes to the row files and to the
// parts it assembles: with the disk full it still closes a well-formed zip
// whose sheet is cut short. So the row file's error flag is watched while
// rows are written, and the finished file is read back: every member must
// inflate with a matching CRC and every sheet must end with its closing tag.
bool rows_intact(lxw_worksheet* sheet) {
  FILE* rows = sheet->optimize_tmpfile;
  return rows == nullptr || (ferror(rows) == 0 && fflush(rows) == 0);
}

}  // namespace

bool workbook_intact(const std::string& file, std::uint32_t sheets) {
  unzFile zip = unzOpen64(file.c_str());
  if (zip == nullptr) return false;
  constexpr std::string_view kSheetPrefix = "xl/worksheets/sheet";
  constexpr std::string_view kSheetEnd = "</worksheet>";
  std::uint32_t sheets_seen = 0;
  bool intact = unzGoToFirstFile(zip) == UNZ_OK;
  std::vector<char> chunk(1 << 16);
  while (intact) {
    char name[256];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzOpenCurrentFile(zip) != UNZ_OK) {
      intact = false;
      break;
    }
    std::string tail;
    int read = 0;
    while ((read = unzReadCurrentFile(zip, chunk.data(), static_cast<unsigned>(chunk.size()))) >
           0) {
      tail.append(chunk.data(), static_cast<std::size_t>(read));
      if (tail.size() > kSheetEnd.size()) tail.erase(0, tail.size() - kSheetEnd.size());
    }
    // Closing checks the CRC of a member read to its end.
    intact = read == 0 && unzCloseCurrentFile(zip) == UNZ_OK;
    if (intact && std::string_view(name).starts_with(kSheetPrefix)) {
      ++sheets_seen;
      intact = tail == kSheetEnd;
    }
    if (!intact) break;
    const int next = unzGoToNextFile(zip);
    if (next == UNZ_END_OF_LIST_OF_FILE) break;
    intact = next == UNZ_OK;
  }
  unzClose(zip);
  return intact && sheets_seen == sheets;
}

std::string error(int workbook_error) {
  if (workbook_error == LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED) return std::string(kCellTooLong);
  return std::string(kWorkbookFailed);
}

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    // A continuation byte adds nothing; a four-byte lead stands for a pair.
    units += byte < 0x80 ? 1 : byte < 0xC0 ? 0 : byte < 0xF0 ? 1 : 2;
  }
  return units;
}

bool excel_number(double value) {
  if (!std::isfinite(value)) return false;
  const bool positive_zero = value == 0 && !std::signbit(value);
  if (!positive_zero && std::fabs(value) < DBL_MIN) return false;
  char text[32];
  const auto printed =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 14);
  double back = 0;
  const auto read = std::from_chars(text, printed.ptr, back);
  return read.ec == std::errc() && back == value;
}

ExcelOutput::ExcelOutput(std::vector<std::string> columns)
    : columns_(std::move(columns)), index_(columns_), text_buffer_(1024) {}

ExcelOutput::~ExcelOutput() {
  if (workbook_ != nullptr) lxw_workbook_free(workbook_);
}

Result<std::unique_ptr<ExcelOutput>> ExcelOutput::create(int fd, std::vector<std::string> columns) {
  if (auto valid = transfer_format::validate_columns(columns); !valid) return valid.take_error();
  // The writer reopens the file by name and puts its row files beside it:
  // only a regular file in a real folder will do.
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return fail(std::string(kWorkbookFailed));
  }
  std::unique_ptr<ExcelOutput> output(new ExcelOutput(std::move(columns)));
  // The name of the open file itself, whatever it is called now; its folder
  // (the destination's) holds the writer's temporary files.
  output->file_ = "/proc/self/fd/" + std::to_string(fd);
  std::error_code failed;
  const auto path = std::filesystem::read_symlink(output->file_, failed);
  if (failed || !path.is_absolute()) return fail(std::string(kWorkbookFailed));
  output->tmpdir_ = path.parent_path().string();

  const CLocale c_locale;
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = output->tmpdir_.data();
  options.use_zip64 = LXW_TRUE;
  output->workbook_ = workbook_new_opt(output->file_.c_str(), &options);
  if (output->workbook_ == nullptr) return fail(std::string(kWorkbookFailed));
  output->bold_ = workbook_add_format(output->workbook_);
  output->text_ = workbook_add_format(output->workbook_);
  if (output->bold_ == nullptr || output->text_ == nullptr) {
    return fail(std::string(kWorkbookFailed));
  }
  format_set_bold(output->bold_);
  format_set_num_format(output->text_, "@");
  if (auto sheet = output->add_sheet(); !sheet) return sheet.take_error();
  return output;
}

Status ExcelOutput::add_sheet() {
  const std::string name = "Results " + std::to_string(sheet_number_ + 1);
  sheet_ = workbook_add_worksheet(workbook_, name.c_str());
  if (sheet_ == nullptr) return fail(std::string(kWorkbookFailed));
  worksheet_freeze_panes(sheet_, 1, 0);
  const auto last = static_cast<lxw_col_t>(columns_.size() - 1);
  if (const lxw_error set = worksheet_set_column(sheet_, 0, last, kColumnWidth, nullptr);
      set != LXW_NO_ERROR) {
    return fail(error(set));
  }
  for (std::size_t j = 0; j < columns_.size(); ++j) {
    const lxw_error written =
        worksheet_write_string(sheet_, 0, static_cast<lxw_col_t>(j), columns_[j].c_str(), bold_);
    if (written != LXW_NO_ERROR) return fail(error(written));
  }
  return {};
}

Status ExcelOutput::text_cell(std::uint32_t column, const bson_iter_t& value) {
  text_buffer_.clear();
  if (!transfer_format::write_plain_value(text_buffer_, value)) {
    return fail(std::string(kWorkbookFailed));
  }
  // The writer counts code points, so a text of astral characters would pass
  // its check at twice Excel's limit: count UTF-16 units first.
  if (utf16_units(text_buffer_.view()) > kMaxCellUnits) {
    return fail(error(LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED));
  }
  // The writer takes C strings and would end the text at a NUL; it writes
  // the other control characters in Excel's escaped form (_x0001_), so a
  // NUL is given to it in that form too.
  if (text_buffer_.view().find('\0') != std::string_view::npos) {
    nul_escaped_.clear();
    for (const char c : text_buffer_.view()) {
      if (c == '\0') {
        nul_escaped_ += "_x0000_";
      } else {
        nul_escaped_ += c;
      }
    }
    text_buffer_.clear();
    text_buffer_.put(nul_escaped_);
  }
  text_buffer_.put('\0');
  const lxw_error written = worksheet_write_string(sheet_, row_, static_cast<lxw_col_t>(column),
                                                   text_buffer_.data(), nullptr);
  if (written != LXW_NO_ERROR) return fail(error(written));
  return {};
}

Status ExcelOutput::cell(std::uint32_t column, const bson_iter_t& value) {
  const auto col = static_cast<lxw_col_t>(column);
  lxw_error written = LXW_NO_ERROR;
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_DOUBLE: {
      const double number = bson_iter_double(&value);
      if (!excel_number(number)) return text_cell(column, value);
      written = worksheet_write_number(sheet_, row_, col, number, nullptr);
      break;
    }
    case BSON_TYPE_INT32:
      written = worksheet_write_number(sheet_, row_, col, bson_iter_int32(&value), nullptr);
      break;
    case BSON_TYPE_INT64: {
      const std::int64_t number = bson_iter_int64(&value);
      if (number < -kMaxExactInt64 || number > kMaxExactInt64) return text_cell(column, value);
      written = worksheet_write_number(sheet_, row_, col, static_cast<double>(number), nullptr);
      break;
    }
    case BSON_TYPE_BOOL:
      written = worksheet_write_boolean(sheet_, row_, col, bson_iter_bool(&value) ? 1 : 0, nullptr);
      break;
    default:
      return text_cell(column, value);
  }
  if (written != LXW_NO_ERROR) return fail(error(written));
  return {};
}

Status ExcelOutput::document(const bson_t& document) {
  const CLocale c_locale;
  if (row_ == kRowsPerSheet) {
    if (!rows_intact(sheet_)) return fail(std::string(kWorkbookFailed));
    ++sheet_number_;
    if (auto sheet = add_sheet(); !sheet) return sheet;
    row_ = 1;
  }
  if (!index_.find(document, slots_, found_)) return fail(std::string(kWorkbookFailed));
  // A text-formatted blank first, so that a row exists even without values
  // and a missing first column still reads as text; a value replaces it.
  if (const lxw_error blank = worksheet_write_blank(sheet_, row_, 0, text_);
      blank != LXW_NO_ERROR) {
    return fail(error(blank));
  }
  for (std::size_t j = 0; j < columns_.size(); ++j) {
    if (!found_[j]) continue;
    if (auto written = cell(static_cast<std::uint32_t>(j), slots_[j].iter); !written)
      return written;
  }
  if (ferror(sheet_->optimize_tmpfile) != 0) return fail(std::string(kWorkbookFailed));
  ++row_;
  return {};
}

Status ExcelOutput::write() {
  const CLocale c_locale;
  if (!rows_intact(sheet_)) return fail(std::string(kWorkbookFailed));
  lxw_workbook* workbook = workbook_;
  workbook_ = nullptr;  // closed and freed whatever the outcome
  const lxw_error closed = workbook_close(workbook);
  if (closed != LXW_NO_ERROR) return fail(error(closed));
  if (!workbook_intact(file_, sheet_number_ + 1)) return fail(std::string(kWorkbookFailed));
  return {};
}

}  // namespace velnor::excel_export
