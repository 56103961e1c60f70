// The engine's running parts that live in the pools keep the memory manager from ending under
// them: while one is counted, Term leaves every pool in place (the game ended the managers out of
// order; the engine's own Term lets go first).
#pragma once

void AuMemoryMgrAddUser();
void AuMemoryMgrRemoveUser();
