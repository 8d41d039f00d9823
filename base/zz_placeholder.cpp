namespace WBASELIB { int placeholder_for_skeleton = 0; }
