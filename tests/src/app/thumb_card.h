// A card for the thumbnail grid: seven movies of ten pictures that the camera's own muxer records
// (FILE0001.MP4 ... FILE0007.MP4 in DCIM\100MEDIA), two photos of ffmpeg's (FILE0009.JPG turned by
// EXIF orientation 6) and a GPS log for each movie in DCIM\100MEDIA\GPS.
#pragma once

#include <string>

// The card image with the folders, photos and logs (empty on failure); the movies are recorded into
// it by thumb_card_record_movies() inside a camera run over it (dcf_run).
std::string thumb_card_make(const std::string& name);
bool thumb_card_record_movies();
