// Class identifiers of the module's components and interface identifiers of
// their main interfaces. The interfaces themselves live in their components'
// headers (IScreenRecorder, IRecordFileWriter, IRecordFileReader).
#pragma once

#include "winlayer/wintypes.h"

namespace wrecordfile {

// {561EA257-2FC0-4B6E-84D9-5BB7703F314A} "WRecordFileWriter"
inline constexpr CLSID CLSID_WRecordFileWriter = {0x561EA257, 0x2FC0, 0x4B6E,
                                                  {0x84, 0xD9, 0x5B, 0xB7, 0x70, 0x3F, 0x31, 0x4A}};
// {0185B4F4-FE41-47C4-8C91-40748D67600D} "WRecordFileReader"
inline constexpr CLSID CLSID_WRecordFileReader = {0x0185B4F4, 0xFE41, 0x47C4,
                                                  {0x8C, 0x91, 0x40, 0x74, 0x8D, 0x67, 0x60, 0x0D}};
// {16FA842A-CE2E-42A5-B581-AC71B4DD65FE} "ScreenRecorder"
inline constexpr CLSID CLSID_ScreenRecorder = {0x16FA842A, 0xCE2E, 0x42A5,
                                               {0xB5, 0x81, 0xAC, 0x71, 0xB4, 0xDD, 0x65, 0xFE}};

// {15CCDE4A-9EBA-47EB-BA1B-F4FD5099C928}
inline constexpr IID IID_IScreenRecorder = {0x15CCDE4A, 0x9EBA, 0x47EB,
                                            {0xBA, 0x1B, 0xF4, 0xFD, 0x50, 0x99, 0xC9, 0x28}};
// {B8675B8B-0797-4C24-985F-5B0EAE7A3743}
inline constexpr IID IID_IRecordFileWriter = {0xB8675B8B, 0x0797, 0x4C24,
                                              {0x98, 0x5F, 0x5B, 0x0E, 0xAE, 0x7A, 0x37, 0x43}};
// {29050D88-00AA-4DE2-A4EF-387E7AA6DADC}
inline constexpr IID IID_IRecordFileReader = {0x29050D88, 0x00AA, 0x4DE2,
                                              {0xA4, 0xEF, 0x38, 0x7E, 0x7A, 0xA6, 0xDA, 0xDC}};

}  // namespace wrecordfile
