import atexit
import os
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

# A daemon started outside an installation keeps its state under
# XDG_STATE_HOME: one started without the harness (which gives each daemon
# its own QUILLROOK_HOME) must not write the machine's state directory.
_state = tempfile.mkdtemp(prefix="qr-e2e-state-")
os.chmod(_state, 0o755)  # an account the daemon drops to passes through it
os.environ["XDG_STATE_HOME"] = _state
atexit.register(shutil.rmtree, _state, True)
