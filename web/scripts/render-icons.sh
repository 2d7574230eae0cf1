#!/bin/sh
# Draws the Tavelo icon as PNGs for the web client and the desktop shell. ImageMagick here has no
# SVG reader, so the shapes of static/favicon.svg are repeated below at twice its size; change
# both together. The PNGs are committed; run this only after changing the icon.
set -eu
cd "$(dirname "$0")/.."

light_bg='#CFD6D3'
light_mark='#996A39'
icons=../desktop/config/icons

# draw BACKGROUND MARK OUT: the 1024 x 1024 icon, 8-bit RGBA, without timestamps so that
# an unchanged icon renders to identical bytes.
draw() {
	convert -size 1024x1024 "xc:$1" \
		-stroke none -fill "$2" -draw 'polygon 272,192 592,192 752,352 752,832 272,832' \
		-stroke "$1" -strokewidth 32 -draw 'stroke-linejoin round polygon 592,192 752,352 592,352' \
		-stroke none -fill "$1" \
		-draw 'polygon 352,448 672,448 672,520 548,520 548,752 476,752 476,520 352,520' \
		-strip -define png:exclude-chunks=date,time "PNG32:$3"
}

# scale FROM SIZE OUT
scale() {
	convert "$1" -resize "$2x$2" -strip -define png:exclude-chunks=date,time "PNG32:$3"
}

draw "$light_bg" "$light_mark" static/favicon.png
draw "$light_mark" "$light_bg" static/favicon-dark.png
cp static/favicon.png static/tavelo.icon/Assets/Icon-Light.png
cp static/favicon-dark.png static/tavelo.icon/Assets/Icon-Dark.png

mkdir -p "$icons"
scale static/favicon.png 256 "$icons/app-icon-light.png"
scale static/favicon-dark.png 256 "$icons/app-icon-dark.png"
scale static/favicon.png 32 "$icons/32x32.png"
scale static/favicon.png 128 "$icons/128x128.png"
scale static/favicon.png 256 "$icons/128x128@2x.png"
scale static/favicon.png 512 "$icons/icon.png"
