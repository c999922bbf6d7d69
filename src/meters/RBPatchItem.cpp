/*
 * Records a new channel choice, clears the gone and awaited marks, then tells the matrix.
 */
#include "meters/RBPatchItem.h"

#include "meters/RBPatchMatrix.h"

void RBPatchItem::setChannelNumber(std::int32_t channelNumber) {
    mChannelNumber = channelNumber;
    mGone = false;
    mAwaited.reset();
    if (mDelegate)
        mDelegate->didChangePatching();
}
