"""Shaping the bars read: the stamp axis, the grid of stamps x identifiers, the frequency and the frame."""
