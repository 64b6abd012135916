// COM for the calling thread, as the panel database's users expect it.
#pragma once

// Never balanced: the thread keeps COM for its life. The result is not checked.
void initializeCom();
