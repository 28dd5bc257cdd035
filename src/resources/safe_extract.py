#!/usr/bin/env python3
"""Safe archive extractor and anti-rollback gate (being written)."""
import sys

sys.stderr.write("ERROR: extractor not available in this build\n")
sys.exit(1)
