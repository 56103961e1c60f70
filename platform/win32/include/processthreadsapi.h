// Process and thread services that windows.h brings in on the platform, for a file that needs one
// of them alone.
#pragma once

// Makes every thread of the process pass a full memory barrier before it returns: the costly side
// of a barrier whose other side is free.
void FlushProcessWriteBuffers();
