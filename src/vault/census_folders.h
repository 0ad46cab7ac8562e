// The wallet folders whose coin files the encryption scan, the bulk runs and the copy tool look
// at, and the one listing of a folder's coin files they all read. Stateless; any thread.
#pragma once
#include <string>
#include <vector>

#include "base/result_code.h"
#include "coins/coin_folder.h"
#include "coins/wallet.h"

inline constexpr int kCensusFolders[] = {WF_BANK,  WF_FRACKED, WF_LIMBO,  WF_SUSPECT,
                                         WF_GRADE, WF_PENDING, WF_IMPORT, WF_IMPORTED};

// The `.bin` entries of a folder that are not directories, sorted. A dangling link or any entry
// that cannot be looked at is listed too: the caller's open then fails visibly, rather than the
// entry being silently passed over. RC_OK, RC_NOT_FOUND, RC_FILE.
ResultCode census_list_bin(const std::string& folder, std::vector<std::string>* names);
// The same listing held flat, for folders that may hold a whole large wallet. RC_MEMORY when the
// names outgrow the flat listing.
ResultCode census_list_bin(const std::string& folder, FolderNames* names);
