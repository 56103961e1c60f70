// The running sound engine reaches the stream manager and its devices from every one of its
// threads (streamed voices on the audio thread, bank reads, captures, pins). While it is counted,
// the manager's Destroy leaves everything in place and DestroyDevice refuses with 2: the game ended
// the managers out of order, and the engine's own Term lets go first.
#pragma once

void AuStreamMgrAddUser();
void AuStreamMgrRemoveUser();
