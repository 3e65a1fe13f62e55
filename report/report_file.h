// The file of a report (/REPORT:, /HTML:): made new, never one that is
// there already (nor a link), readable by its owner only, with the
// examiner's rights (base/examiner_rights.h); a relative name lies in the
// /OUTDIR: directory, made when missing.
#ifndef PLATTERHUNT_REPORT_REPORT_FILE_H_
#define PLATTERHUNT_REPORT_REPORT_FILE_H_

#include <string>

// Makes `given` (relative to `directory` when that is not empty and the
// name is not absolute) for writing: its descriptor in `fd` and the name as
// opened in `path`.  Returns 0, or the exit status 1 after an "Error: "
// line that names the file as `label` ("Report file", "HTML report").
int make_report_file(const std::string& given, const std::string& directory, const char* label,
                     std::string* path, int* fd);

#endif  // PLATTERHUNT_REPORT_REPORT_FILE_H_
