// Where a wallet keeps the journals of requests that change numbers on the servers: the names the
// journal writers share with wallet delete, which refuses to remove a wallet while one is there.
// Constants only.
#pragma once

// Not one of the 37 wallet folders: the folder of recovery journals (a conversion's credit
// journals), made by the first journal that needs it.
inline constexpr char kRecoveryFolderName[] = "Recovery";
// The ending of every journal kept in Suspect (deposit POWN, make change, locker put and download).
inline constexpr char kSuspectJournalSuffix[] = ".journal";
